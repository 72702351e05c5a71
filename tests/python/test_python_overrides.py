"""Python overrides called from the native workers of ProcessDocuments: a
worker keeps one Python thread state for all its calls (its threading.local
values last), the states go when the pool ends, and a fork at any moment of
the calls never leaves the child hung."""
import ctypes
import json
import os
import subprocess
import sys
import threading
import unittest
import weakref

import quillmark_test_support
import Quillmark as Q
from test_loaders_fork import HANG_SECONDS

WORKERS = 4
# Shared by the workers of ThreadStatePerWorkerTest's overrides: each worker
# thread sees its own values.
LOCAL = threading.local()


def embedder_docs(count):
    return [Q.EmbeddingDocument([str(i)]) for i in range(count)]


def extractor_docs(count):
    return [Q.Document([str(i)]) for i in range(count)]


def embedder_with(body):
    """A BaseEmbedding whose Python GenerateEmbeddings runs body() first."""

    class Embedder(Q.BaseEmbedding):
        def GenerateEmbeddings(self, text):
            body()
            return [float(text[0])]

    return Embedder()


def extractor_with(body):
    """A MetadataExtractor whose Python ProcessDocument runs body() first."""

    class Extractor(Q.MetadataExtractor):
        def ProcessDocument(self, doc):
            body()
            return Q.Document(doc.pageContent, [("seen", "yes")])

    return Extractor()


# (name, maker of an object with a Python override on the workers, documents)
KINDS = [
    ("embedder", embedder_with, embedder_docs),
    ("extractor", extractor_with, extractor_docs),
]

_api = ctypes.pythonapi
_api.PyInterpreterState_Main.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.restype = ctypes.c_void_p
_api.PyInterpreterState_ThreadHead.argtypes = [ctypes.c_void_p]
_api.PyThreadState_Next.restype = ctypes.c_void_p
_api.PyThreadState_Next.argtypes = [ctypes.c_void_p]


def thread_state_count():
    """The interpreter's thread states, those of native threads included.
    Read with the GIL held, while no worker runs."""
    count = 0
    state = _api.PyInterpreterState_ThreadHead(_api.PyInterpreterState_Main())
    while state:
        count += 1
        state = _api.PyThreadState_Next(state)
    return count


class Token:
    """Something a worker keeps in its threading.local, seen to go."""


class ThreadStatePerWorkerTest(unittest.TestCase):
    def test_threading_local_lasts_across_the_calls_of_a_worker(self):
        for name, make, docs in KINDS:
            with self.subTest(name=name):
                local = threading.local()
                lock = threading.Lock()
                fresh = {}
                calls = []

                def body():
                    ident = threading.get_ident()
                    with lock:
                        calls.append(ident)
                        if not hasattr(local, "session"):
                            local.session = ident
                            fresh[ident] = fresh.get(ident, 0) + 1
                    self.assertEqual(local.session, ident)

                results = make(body).ProcessDocuments(docs(60), WORKERS)
                self.assertEqual(len(results), 60)
                self.assertEqual(len(calls), 60)
                self.assertEqual(len(set(calls)), WORKERS)
                # One fresh threading.local per worker thread, at its first call.
                self.assertEqual(fresh, {ident: 1 for ident in set(calls)})

    def test_worker_states_go_when_the_pool_ends(self):
        def nested():
            # An override that runs a pool of its own from a worker.
            embedder_with(lambda: None).ProcessDocuments(embedder_docs(4), 2)

        def fails_on_a_call():
            if getattr(LOCAL, "calls", 0) == 2:
                raise ValueError("third call of a worker")

        cases = [
            ("embedder", embedder_with, embedder_docs, None),
            ("extractor", extractor_with, extractor_docs, None),
            ("nested_pool", embedder_with, embedder_docs, nested),
            ("override_raises", extractor_with, extractor_docs, fails_on_a_call),
        ]
        for name, make, docs, extra in cases:
            with self.subTest(name=name):
                before = thread_state_count()
                tokens = []

                def body():
                    if not hasattr(LOCAL, "token"):
                        LOCAL.token = Token()
                        tokens.append(weakref.ref(LOCAL.token))
                    if extra is not None:
                        extra()
                    LOCAL.calls = getattr(LOCAL, "calls", 0) + 1

                for _ in range(3):
                    raised = False
                    try:
                        make(body).ProcessDocuments(docs(20), WORKERS)
                    except ValueError:
                        raised = True
                    self.assertEqual(raised, name == "override_raises")
                    # Each worker's state, and with it its threading.local,
                    # is gone once ProcessDocuments has returned.
                    self.assertEqual([ref for ref in tokens if ref() is not None], [])
                    self.assertEqual(thread_state_count(), before)
                self.assertGreaterEqual(len(tokens), 3 * WORKERS)


# Trial parents, each forked from a process that has run no pool yet: in a
# process whose pages are still shared with its parent, a fork meets a worker
# inside CPython's thread list far more often than in one that has run for a
# while. Each starts a pool of four workers calling a Python override on a
# thread, forks at a random moment of its first 50 ms (often while a
# worker's thread is starting) and waits for the child, which starts a
# thread, runs a pool of its own and leaves. A trial parent's exit status: 0
# when its child ended well, 1 when it hung, 100 + the child's exit status
# when it failed otherwise and 150 + the signal when one ended it.
STORM = """
import json, os, random, sys, threading, time
sys.path.insert(0, %(build)r)
import Quillmark as Q
from test_loaders_fork import wait_for_children

class Embedder(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        return [float(len(text[0]))]

def child():
    thread = threading.Thread(target=lambda: None)
    thread.start()
    thread.join()
    out = Embedder().ProcessDocuments([Q.EmbeddingDocument(["ab"])] * 3, 2)
    os._exit(0 if [d.embeddings for d in out] == [[2.0]] * 3 else 3)

def trial():
    # Each worker takes at most one document per 10 ms: 24 documents last
    # past the latest fork.
    pool = threading.Thread(target=lambda: Embedder().ProcessDocuments(
        [Q.EmbeddingDocument(["x" * i]) for i in range(24)], 4))
    pool.start()
    time.sleep(random.uniform(0, 0.05))
    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            os._exit(4)
    status = wait_for_children([pid])[pid]
    pool.join()
    if status is None:
        return 1
    if os.WIFSIGNALED(status):
        return 150 + os.WTERMSIG(status)
    code = os.WEXITSTATUS(status)
    return code if code == 0 else 100 + code

statuses = []
running = []

def reap_one():
    _, status = os.waitpid(running.pop(0), 0)
    statuses.append(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1)

for i in range(%(forks)d):
    if len(running) >= %(at_once)d:
        reap_one()
    pid = os.fork()
    if pid == 0:
        code = 3
        try:
            random.seed(i)
            code = trial()
        finally:
            os._exit(code)
    running.append(pid)
while running:
    reap_one()
print("RESULT " + json.dumps(statuses))
"""
# Trial parents running at once.
TRIALS_AT_ONCE = 8

# An override that forks on a worker thread, which keeps its state in the
# child; the child runs a pool of its own and leaves from inside the call.
FORK_ON_A_WORKER = """
import json, os, sys, threading
sys.path.insert(0, %(build)r)
import Quillmark as Q
from test_loaders_fork import wait_for_children

local = threading.local()

class Small(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        return [1.0]

statuses = []

class Forking(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        local.mark = text[0]
        pid = os.fork()
        if pid == 0:
            try:
                out = Small().ProcessDocuments([Q.EmbeddingDocument(["a"])] * 4, 2)
                os._exit(0 if len(out) == 4 and local.mark == text[0] else 3)
            finally:
                os._exit(4)
        statuses.append(wait_for_children([pid])[pid])
        return [0.0]

Forking().ProcessDocuments([Q.EmbeddingDocument([str(i)]) for i in range(%(forks)d)], 4)
print("RESULT " + json.dumps(statuses))
"""

# A worker's threading.local value whose finaliser forks: it runs when the
# pool has ended and the worker's state goes. The child goes on from there,
# through the rest of that step, then runs a pool of its own and leaves.
FORK_WHEN_A_WORKERS_VALUES_GO = """
import json, os, sys, threading
sys.path.insert(0, %(build)r)
import Quillmark as Q
from test_loaders_fork import wait_for_children

local = threading.local()
statuses = []
in_child = False

class Small(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        return [1.0]

class ForksWhenDropped:
    def __del__(self):
        global in_child
        if in_child or len(statuses) >= %(forks)d:
            return
        pid = os.fork()
        if pid == 0:
            in_child = True
            return
        statuses.append(wait_for_children([pid])[pid])

class Keeping(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        if not hasattr(local, "held"):
            local.held = ForksWhenDropped()
        return [1.0]

while len(statuses) < %(forks)d:
    Keeping().ProcessDocuments([Q.EmbeddingDocument(["a"])] * 8, 4)
    if in_child:
        try:
            out = Small().ProcessDocuments([Q.EmbeddingDocument(["a"])] * 4, 2)
            os._exit(0 if len(out) == 4 else 3)
        finally:
            os._exit(4)
print("RESULT " + json.dumps(statuses))
"""

def run_fresh(script, forks, **environment):
    """Runs script in a fresh interpreter; returns what it reports for each
    fork."""
    code = script % dict(build=quillmark_test_support.BUILD_DIR, forks=forks, at_once=TRIALS_AT_ONCE)
    # A hang detector only: every child could hang.
    run = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, **environment), timeout=HANG_SECONDS * forks + 300,
                         cwd=os.path.dirname(os.path.abspath(__file__)))
    lines = [line for line in run.stdout.decode().splitlines() if line.startswith("RESULT ")]
    if run.returncode != 0 or len(lines) != 1:
        raise AssertionError("the fork parent failed (%d): %s" % (run.returncode, run.stderr.decode()[-2000:]))
    return json.loads(lines[0][len("RESULT "):])


class ForksDuringOverrideCallsTest(unittest.TestCase):
    def test_children_forked_while_four_workers_call_python_end(self):
        # A child that copied CPython's thread-list lock held waits for ever
        # in the interpreter's own after-fork step; that happened to about
        # one child in twenty before workers kept their thread states.
        forks = 250
        statuses = run_fresh(STORM, forks)
        self.assertEqual(len(statuses), forks)
        self.assertEqual(statuses.count(1), 0, "%d of %d children hung" % (statuses.count(1), forks))
        self.assertEqual(statuses, [0] * forks)

    def test_children_forked_by_python_code_on_workers_or_as_their_states_go_run_a_pool(self):
        for name, script in (("override_on_a_worker", FORK_ON_A_WORKER),
                             ("finaliser_of_a_workers_value", FORK_WHEN_A_WORKERS_VALUES_GO)):
            with self.subTest(name=name):
                forks = 12
                # CPython's debug allocator fills freed memory, so that a
                # thread state used after the child's CPython freed it fails.
                self.assertEqual(run_fresh(script, forks, PYTHONMALLOC="debug"), [0] * forks)


if __name__ == "__main__":
    unittest.main()
