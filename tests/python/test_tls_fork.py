"""TLS in processes that fork: a fork at any moment of the library's https
work (web pages read by a loader's workers, requests of an OpenAI embedder's
pool) leaves none of OpenSSL's locks held in the child, which then reads
over https with the library itself and uses Python's own ssl and hashlib."""
import hashlib
import json
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

import quillmark_test_support
import Quillmark as Q
from fake_openai_server import FakeOpenAIServer, VectorFor
from quillmark_test_support import captured_fds, make_certificate
from test_loaders_fork import FIXTURE_SERVER, HANG_SECONDS, TRIALS_AT_ONCE, busy_wait, in_child, run_trials, text_of

Request = Q.DataExtractRequestStruct
# What a child forked while a TLS step ran past the fork's bound says
# instead: it then leaves OpenSSL alone.
REFUSAL = ("OpenSSL (TLS) was in use by another thread when this process was forked, and its locks may be held "
           "for ever: it cannot be used in this process (use it in the parent, or in a process forked while it "
           "was idle)")
# What the parent of each trial starts before it forks: so many requests on
# so many workers; the fork comes 0 to MOST_DELAY seconds later.
REQUESTS = 16
WORKERS = 4
MOST_DELAY = 0.030
SHA256_OF_CHILD = hashlib.sha256(b"child").hexdigest()


def python_tls(port):
    """What Python's own OpenSSL gives in this process: a digest, and the
    version of a verified handshake with the server on port."""
    digest = hashlib.sha256(b"child").hexdigest()
    context = ssl.create_default_context()
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_SECONDS) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            return {"sha256": digest, "tls": tls.version() is not None}


def web_job(target):
    return text_of(Q.WebLoader([Request(target)]).GetTextContent(target))


def openai_job(target):
    return Q.EmbeddingOpenAI().GenerateEmbeddings([target])


# kind: (what the parent starts and keeps, given the target; the child's
# own job on the target). The target is the page, or the text the child
# embeds.
KINDS = {
    # A loader's workers read the pages; the first of them makes the
    # process's TLS context.
    "web": (lambda target: Q.WebLoader([Request(target)] * REQUESTS, WORKERS), web_job),
    # The embedder's workers send their requests from a thread of the
    # parent, while its main thread forks.
    "openai": (lambda target: threading.Thread(target=lambda: Q.EmbeddingOpenAI().ProcessDocuments(
        [Q.EmbeddingDocument(["parent %d" % i]) for i in range(REQUESTS)], WORKERS)), openai_job),
}


def in_forked_child(job, target, port):
    """What the child does: its own job, then Python's TLS, unless the
    library refused TLS (then Python's OpenSSL may be locked too)."""
    try:
        value = job(target)
    except Q.RagException as e:
        return {"refused": str(e)}
    return dict(python_tls(port), job=value)


def tls_fork_trial(kind, target, port):
    """In a trial parent: starts the kind's work and forks once at a random
    moment of its first milliseconds. Returns what the child saw, or None
    when it hung."""
    start, job = KINDS[kind]
    work = start(target)
    if isinstance(work, threading.Thread):
        work.start()
    busy_wait(random.uniform(0, MOST_DELAY))
    seen = in_child(lambda: in_forked_child(job, target, port))
    if isinstance(work, threading.Thread):
        work.join()
    del work
    return seen


def run_tls_fork_trials(kind, target, port, trials):
    """In a process that has used no TLS yet: run_trials of tls_fork_trial,
    quiet (the loaders announce every page)."""
    run_trials(lambda: [tls_fork_trial(kind, target, port)], trials, quiet=True)


class ForksDuringTlsWorkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.cert, cls.key = make_certificate(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def run_trials(self, kind, target, port, trials, **environment):
        script = """
import sys
sys.path.insert(0, %r)
from test_tls_fork import run_tls_fork_trials
run_tls_fork_trials(%r, %r, %d, %d)
""" % (quillmark_test_support.BUILD_DIR, kind, target, port, trials)
        env = dict(os.environ, SSL_CERT_FILE=self.cert, NO_PROXY="127.0.0.1", **environment)
        # A hang detector only: every child could hang.
        run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             env=env, timeout=HANG_SECONDS * (trials // TRIALS_AT_ONCE + 1) + 120,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(run.returncode, 0)
        lines = [line for line in run.stdout.decode().splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1)
        return json.loads(lines[0][len("RESULT "):])

    def assert_children_did_their_own(self, seen, job):
        expected = {"job": job, "sha256": SHA256_OF_CHILD, "tls": True}
        hung = [i for i, child in enumerate(seen) if child is None]
        self.assertEqual(hung, [], "%d of %d children hung" % (len(hung), len(seen)))
        # A child forked while a TLS step ran past the fork's bound (a
        # machine so loaded that a step of milliseconds takes a quarter of a
        # second) refuses TLS, as it must; every other child does its job.
        wrong = [child for child in seen if child != expected and child != {"refused": REFUSAL}]
        self.assertEqual(wrong, [])
        self.assertIn(expected, seen)

    def test_children_forked_while_workers_read_https_pages_read_their_own(self):
        server = subprocess.Popen([sys.executable, FIXTURE_SERVER, "--cert", self.cert, "--key", self.key],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            ports = json.loads(server.stdout.readline())
            port = ports["https"]
            page = "https://127.0.0.1:%d/page/simple.html" % port
            # The same page over http, read here: this process trusts no
            # test certificate.
            plain = "http://127.0.0.1:%d/page/simple.html" % ports["http"]
            out = {}
            with captured_fds(out):
                expected = text_of(Q.WebLoader([Request(plain)]).GetTextContent(plain))
            self.assertTrue(expected)
            seen = self.run_trials("web", page, port, 150)
        finally:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
        self.assert_children_did_their_own(seen, expected)

    def test_children_forked_while_an_embedder_pool_sends_https_requests_send_their_own(self):
        server = FakeOpenAIServer(self.cert, self.key)
        try:
            seen = self.run_trials("openai", "child", server.port, 150, OPENAI_API_BASE=server.base,
                                   OPENAI_API_KEY="sk-fork-test")
            requests = server.Requests()
        finally:
            server.Close()
        self.assert_children_did_their_own(seen, VectorFor("child "))
        # The parents' requests went through too, verified against the same
        # trust store.
        self.assertGreater(len([r for r in requests if r["body"] and "parent" in r["body"]]), 0)


if __name__ == "__main__":
    unittest.main()
