"""Trust stores for the TLS benchmarks: a test certificate for 127.0.0.1
(made with the openssl command line) in a bundle with the system's trust
store, as a store of the usual size, and in a bundle of the system's
certificates twenty times over, as a store of real size (2,881 certificates
with Debian's 144)."""
import os
import subprocess

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
COPIES_IN_LARGE_BUNDLE = 20


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1 and its key, in folder."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def certificates_in(path):
    with open(path, "rb") as f:
        return f.read().count(b"-----BEGIN CERTIFICATE-----")


def make_bundles(folder, cert):
    """{name: path} of the two bundles, each ending with cert."""
    with open(SYSTEM_BUNDLE, "rb") as f:
        system = f.read()
    with open(cert, "rb") as f:
        own = f.read()
    bundles = {}
    for name, copies in (("system", 1), ("large", COPIES_IN_LARGE_BUNDLE)):
        path = os.path.join(folder, "bundle-%s.pem" % name)
        with open(path, "wb") as f:
            f.write(system * copies + own)
        bundles[name] = path
    return bundles
