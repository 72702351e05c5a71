"""Puts the freshly built module on sys.path (CTest passes the build folder),
and helpers shared by the Python tests."""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("QUILLMARK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("QUILLMARK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
if BUILD_DIR not in sys.path:
    sys.path.insert(0, BUILD_DIR)

import Quillmark  # noqa: E402,F401

# Where the library looks for its models, relative to the working folder.
NER_DIR = os.path.join("models", "dbmdz", "bert-large-cased-finetuned-conll03-english")
EMBEDDING_DIR = os.path.join("models", "sentence-transformers", "all-MiniLM-L6-v2")
# The small fixture models that stand in for them, and their expected results.
NER_FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "ner")
EMBEDDING_FIXTURES = os.path.join(SOURCE_DIR, "tests", "fixtures", "local_embeddings")
# Each model's fixture folder and its files, with the subfolder each goes in:
# the NER extractor reads its tokenizer from tokenizer/.
MODEL_FILES = {
    NER_DIR: (NER_FIXTURES, [("model.onnx", ""), ("label_map.json", ""), ("tokenizer.json", "tokenizer")]),
    EMBEDDING_DIR: (EMBEDDING_FIXTURES, [("model.onnx", ""), ("tokenizer.json", "")]),
}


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


def place_models(folder, *model_dirs):
    """Copies the fixture models named by model_dirs (NER_DIR, EMBEDDING_DIR)
    into folder, where the library finds them when folder is the working
    folder. Copies over what is there, so it also restores files a test
    removed or rewrote."""
    for model_dir in model_dirs:
        fixtures, files = MODEL_FILES[model_dir]
        for name, subfolder in files:
            target = os.path.join(folder, model_dir, subfolder)
            os.makedirs(target, exist_ok=True)
            shutil.copy(os.path.join(fixtures, name), target)


def enter_scratch_folder(prefix, add_cleanup):
    """Makes a scratch folder and changes into it; returns its path.
    add_cleanup (a test's addCleanup, or addClassCleanup in setUpClass)
    gets the way back: to the previous working folder, then the scratch
    folder removed."""
    previous = os.getcwd()
    folder = tempfile.mkdtemp(prefix=prefix)
    # Cleanups run last in, first out.
    add_cleanup(shutil.rmtree, folder)
    add_cleanup(os.chdir, previous)
    os.chdir(folder)
    return folder


def cpu_seconds(pid):
    """The CPU time (user and system) a process has used, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None
