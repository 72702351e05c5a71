"""Puts the freshly built module on sys.path (CTest passes the build folder),
and helpers shared by the Python tests."""
import contextlib
import os
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("QUILLMARK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("QUILLMARK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

import Quillmark  # noqa: E402,F401


@contextlib.contextmanager
def captured_fds(out):
    """Collects what native code writes to standard output and error into out['out'] and out['err']."""
    saved = {fd: os.dup(fd) for fd in (1, 2)}
    files = {fd: tempfile.TemporaryFile() for fd in (1, 2)}
    try:
        for fd in (1, 2):
            os.dup2(files[fd].fileno(), fd)
        yield
    finally:
        for fd, key in ((1, "out"), (2, "err")):
            os.dup2(saved[fd], fd)
            os.close(saved[fd])
            files[fd].seek(0)
            out[key] = files[fd].read().decode("utf-8", "replace")
            files[fd].close()


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 (and no other name) and its
    key, made with the openssl command line in folder; returns both paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key
