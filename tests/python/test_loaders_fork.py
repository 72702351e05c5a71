"""Loaders in processes that fork: a child never waits for its parent's
workers, a fork at any moment of a worker's first page or of a document
being opened leaves nothing half made or locked in the child, and lines
written while a process forks stay whole and leave nothing locked in the
child."""
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

import quillmark_test_support
import Quillmark as Q
from quillmark_test_support import captured_fds, cpu_seconds

Request = Q.DataExtractRequestStruct
SAMPLES = os.path.join(quillmark_test_support.SOURCE_DIR, "examples", "samples")
FIXTURE_SERVER = os.path.join(quillmark_test_support.SOURCE_DIR, "tests", "fixtures", "web", "fixture_server.py")
# How long a child may take before it counts as hung when it has stopped
# making progress: a hang detector, far above what any child here needs on a
# quiet machine, so that a hang fails instead of stalling.
HANG_SECONDS = 20
STILL_SECONDS = 3
MOST_SECONDS_PER_HANG_SECOND = 10
PARENT = "belong to the parent process"
PENDING = "requests were still pending at the fork"
# A fork waits at most this long for the library's calls under way; a child
# forked past it refuses the library that was busy, saying so.
FORK_WAIT_BOUND_SECONDS = 0.25
LIBRARY_BUSY_AT_FORK = "was in use by another thread when this process was forked"
REFUSED_AFTER_A_LONG_FORK = "refused after a fork that waited its whole bound"


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return "http://127.0.0.1:%d/page" % port


CLOSED_PORT_URL = closed_port_url()
# (kind, loader class, request target, record name, a word of the record)
KINDS = [
    ("txt", "TXTLoader", os.path.join(SAMPLES, "retrieval.txt"), "retrieval", "the"),
    ("pdf", "PDFLoader", os.path.join(SAMPLES, "report.pdf"), "report", "river"),
    ("docx", "DOCXLoader", os.path.join(SAMPLES, "minutes.docx"), "minutes", "the"),
    # Refused at once, so the loader holds no record: the child's reader
    # must still answer, with nothing.
    ("web", "WebLoader", CLOSED_PORT_URL, CLOSED_PORT_URL, "text"),
]


def wait_for_children(pids, hang_seconds=HANG_SECONDS):
    """Reaps pids; returns {pid: exit status}, None for a child that hung
    (it is then killed). A child hangs when, hang_seconds from now, it
    spends no CPU time for STILL_SECONDS: on a loaded machine a child's
    ordinary work (a normal exit runs every library's exit work) can take
    several times its quiet figure, but it keeps running. One still running
    after MOST_SECONDS_PER_HANG_SECOND times hang_seconds is given up on."""
    statuses = {}
    started = time.monotonic()
    last_cpu = {}
    while len(statuses) < len(pids):
        now = time.monotonic()
        for pid in pids:
            if pid in statuses:
                continue
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses[pid] = status
                continue
            if now - started < hang_seconds:
                continue
            cpu = cpu_seconds(pid)
            if pid not in last_cpu or cpu != last_cpu[pid][0]:
                last_cpu[pid] = (cpu, now)
            if now - last_cpu[pid][1] >= STILL_SECONDS or now - started >= MOST_SECONDS_PER_HANG_SECOND * hang_seconds:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                statuses[pid] = None
        time.sleep(0.01)
    return statuses


def in_child(body, fork_took=None, hang_seconds=HANG_SECONDS):
    """Runs body() in a forked child, which then leaves with os._exit.
    Returns what body returned, {"error": text} when it raised, or None when
    the child did not end within hang_seconds. How long the fork took
    (seconds) is appended to the list fork_took when one is given."""
    read_end, write_end = os.pipe()
    started = time.monotonic()
    pid = os.fork()
    if pid != 0 and fork_took is not None:
        fork_took.append(time.monotonic() - started)
    if pid == 0:
        try:
            os.close(read_end)
            try:
                result = {"value": body()}
            except BaseException as e:  # noqa: B902 - everything goes back to the parent
                result = {"error": "%s: %s" % (type(e).__name__, e)}
            os.write(write_end, json.dumps(result).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    status = wait_for_children([pid], hang_seconds)[pid]
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    if status is None:
        return None
    result = json.loads(data)
    return result.get("value", result)


def outcome(call):
    try:
        return {"returned": call()}
    except Q.RagException as e:
        return {"raised": str(e)}


def text_of(record):
    return None if record is None else list(record.textContent)


def use_then_drop(held, target, name, word):
    """In a forked child: what each reader and a new request of the loader
    held[0] (its only reference) give, then the loader dropped."""
    seen = {
        "read": outcome(lambda: text_of(held[0].GetTextContent(name))),
        "exists": outcome(lambda: held[0].KeywordExists(name, word)),
        "hits": outcome(lambda: held[0].GetKeywordOccurences(word).totalOccurences),
        "insert": outcome(lambda: held[0].InsertDataToExtract([Request(target)])),
    }
    held.pop()
    seen["dropped"] = True
    return seen


class ParentsLoaderInForkedChildTest(unittest.TestCase):
    def test_idle_loader_reads_in_the_child_refuses_requests_and_drops_at_once(self):
        for kind, cls, target, name, word in KINDS:
            with self.subTest(kind=kind):
                out = {}
                with captured_fds(out):
                    # The only reference, so that dropping it in the child
                    # runs the destructor there.
                    held = [getattr(Q, cls)([Request(target)], 2)]
                    expected = text_of(held[0].GetTextContent(name))
                    hits = held[0].GetKeywordOccurences(word).totalOccurences

                    seen = in_child(lambda: use_then_drop(held, target, name, word))
                    # The parent's loader is untouched: it takes new requests
                    # and its workers stop when it goes.
                    held[0].InsertDataToExtract([Request(target)])
                    again = held[0].GetKeywordOccurences(word).totalOccurences
                    held.pop()
                self.assertIsNotNone(seen, "the child hung")
                self.assertEqual(seen["read"], {"returned": expected})
                self.assertEqual(seen["exists"], {"returned": hits > 0})
                self.assertEqual(seen["hits"], {"returned": hits})
                self.assertIn(PARENT, seen["insert"]["raised"])
                self.assertTrue(seen["dropped"])
                self.assertEqual(again, 2 * hits)
                if kind != "web":
                    self.assertIsNotNone(expected)
                    self.assertGreater(hits, 0)

    def test_loader_with_pending_work_raises_in_the_child_and_drops_at_once(self):
        for kind, cls, target, name, word in KINDS:
            with self.subTest(kind=kind):
                out = {}
                with captured_fds(out):
                    # Two workers take at least 10 ms a request: the fork
                    # comes while most of the 100 requests are queued.
                    held = [getattr(Q, cls)([Request(target)] * 100, 2)]

                    seen = in_child(lambda: use_then_drop(held, target, name, word))
                    expected = text_of(held[0].GetTextContent(name))
                    held.pop()
                self.assertIsNotNone(seen, "the child hung")
                for reader in ("read", "exists", "hits"):
                    self.assertIn(PARENT, seen[reader]["raised"])
                    self.assertIn(PENDING, seen[reader]["raised"])
                self.assertIn(PARENT, seen["insert"]["raised"])
                self.assertTrue(seen["dropped"])
                if kind != "web":
                    self.assertIsNotNone(expected)

    def test_loader_without_workers_keeps_working_in_the_child(self):
        for kind, cls, target, name, word in KINDS[:3]:
            with self.subTest(kind=kind):
                out = {}
                with captured_fds(out):
                    held = [getattr(Q, cls)()]

                    def child():
                        held[0].InsertDataToExtract([Request(target)])
                        text = text_of(held[0].GetTextContent(name))
                        held.pop()
                        return text

                    text = in_child(child)
                    self.assertIsNone(held[0].GetTextContent(name))
                self.assertIsInstance(text, list, "the child hung or failed: %r" % (text,))
                self.assertTrue(text)

    def test_child_that_exits_with_the_loaders_still_held_ends(self):
        # The interpreter's own exit drops the loaders: run in a process of
        # its own, since a child here would go on inside unittest. One child
        # holds a loader of each kind idle and one with requests pending.
        script = """
import json, os, sys
sys.path.insert(0, %r)
import Quillmark as Q
from test_loaders_fork import KINDS, wait_for_children
loaders = []
for state, count in (("idle", 1), ("pending", 100)):
    for kind, cls, target, name, word in KINDS:
        loaders.append(getattr(Q, cls)([Q.DataExtractRequestStruct(target)] * count, 2))
        if state == "idle":
            loaders[-1].GetTextContent(name)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    sys.exit(0)
print("RESULT " + json.dumps(wait_for_children([pid])[pid]))
""" % quillmark_test_support.BUILD_DIR
        run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=HANG_SECONDS + 120, cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(run.returncode, 0)
        results = [line for line in run.stdout.decode().splitlines() if line.startswith("RESULT ")]
        # The child's exit status: null when it hung.
        self.assertEqual(results, ["RESULT 0"])


# What a fork trial's parent starts (loader class, worker count, copies of
# the request), how long it busy-waits at most before each fork (seconds),
# and how many times it forks, each child reading with a loader of its own.
TRIALS = {
    # A worker's first page, in a process that has read none yet.
    "web": ("WebLoader", 1, 1, 0.030, 1),
    # A worker's first document, in a process that has opened none yet.
    "pdf": ("PDFLoader", 1, 1, 0.020, 1),
    # Four workers opening and closing documents one after another.
    "pdf_many": ("PDFLoader", 4, 400, 0.030, 5),
}
# Trial parents running at once.
TRIALS_AT_ONCE = 8


def busy_wait(seconds):
    # The loader's workers run without the interpreter's lock, so they go on
    # meanwhile; a sleep would only let the fork come later.
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def fork_trial(kind, target, name):
    """In a trial parent: starts the loader of kind and forks at random
    moments of its first milliseconds. Returns, for each child, what it read
    with a loader of its own, {"error": text} when it raised, or None when it
    hung."""
    cls, workers, copies, most_delay, forks = TRIALS[kind]
    loader = getattr(Q, cls)([Request(target)] * copies, workers)

    def child():
        return text_of(getattr(Q, cls)([Request(target)]).GetTextContent(name))

    seen = []
    for _ in range(forks):
        busy_wait(random.uniform(0, most_delay))
        fork_took = []
        got = in_child(child, fork_took)
        # A fork that waited its whole bound for a call into a library (a
        # worker the busy machine left unscheduled inside it) leaves the
        # child without that library, as documented: only then is the
        # refusal an answer. (The bound is kept on another clock: 10 ms
        # spare.)
        if isinstance(got, dict) and LIBRARY_BUSY_AT_FORK in got.get("error", "") and \
                fork_took[0] >= FORK_WAIT_BOUND_SECONDS - 0.01:
            got = REFUSED_AFTER_A_LONG_FORK
        seen.append(got)
    del loader
    return seen


def run_trials(trial, trials, quiet=False):
    """In a process that has used the library for nothing yet: runs trial()
    in trials parents forked from it, TRIALS_AT_ONCE at a time, so that each
    meets the library as an untouched process does; quiet sends what they
    print to /dev/null. Each trial returns a list of what its children saw
    (None for a child that hung). Prints one line, RESULT and all of them."""
    running = []
    results = []

    def reap_one():
        # The oldest first, its pipe read to the end before it is reaped, so
        # that no trial parent ever waits to write.
        pid, read_end = running.pop(0)
        with os.fdopen(read_end, "rb") as f:
            data = f.read()
        os.waitpid(pid, 0)
        results.extend(json.loads(data)["value"] if data else [{"error": "trial parent died"}])

    for i in range(trials):
        if len(running) >= TRIALS_AT_ONCE:
            reap_one()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                random.seed(i)
                if quiet:
                    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
                os.write(write_end, json.dumps({"value": trial()}).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        running.append((pid, read_end))
    while running:
        reap_one()
    print("RESULT " + json.dumps(results))


def run_fork_trials(kind, target, name, trials):
    """run_trials of fork_trial."""
    run_trials(lambda: fork_trial(kind, target, name), trials)


class ForksDuringFirstWorkTest(unittest.TestCase):
    def run_trials(self, kind, target, name, trials):
        script = """
import sys
sys.path.insert(0, %r)
from test_loaders_fork import run_fork_trials
run_fork_trials(%r, %r, %r, %d)
""" % (quillmark_test_support.BUILD_DIR, kind, target, name, trials)
        # A hang detector only: every child could hang.
        forks = TRIALS[kind][4]
        hang_seconds = HANG_SECONDS * forks * (trials // TRIALS_AT_ONCE + 1) + 120
        run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=hang_seconds, cwd=os.path.dirname(os.path.abspath(__file__)))
        self.assertEqual(run.returncode, 0)
        lines = [line for line in run.stdout.decode().splitlines() if line.startswith("RESULT ")]
        self.assertEqual(len(lines), 1)
        return json.loads(lines[0][len("RESULT "):])

    def assert_children_read(self, seen, expected):
        hung = [i for i, text in enumerate(seen) if text is None]
        self.assertEqual(hung, [], "%d of %d children hung" % (len(hung), len(seen)))
        wrong = [text for text in seen if text not in (expected, REFUSED_AFTER_A_LONG_FORK)]
        self.assertEqual(wrong, [])

    def test_children_forked_during_a_workers_first_page_read_their_own(self):
        server = subprocess.Popen([sys.executable, FIXTURE_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            port = json.loads(server.stdout.readline())["http"]
            page = "http://127.0.0.1:%d/page/simple.html" % port
            out = {}
            with captured_fds(out):
                expected = text_of(Q.WebLoader([Request(page)]).GetTextContent(page))
            seen = self.run_trials("web", page, page, 150)
        finally:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
        self.assertTrue(expected)
        self.assert_children_read(seen, expected)

    def test_children_forked_while_pdf_documents_open_read_their_own(self):
        pdf = os.path.join(SAMPLES, "report.pdf")
        out = {}
        with captured_fds(out):
            expected = text_of(Q.PDFLoader([Request(pdf)]).GetTextContent("report"))
        self.assertTrue(expected)
        for kind, trials in (("pdf", 150), ("pdf_many", 30)):
            with self.subTest(kind=kind):
                self.assert_children_read(self.run_trials(kind, pdf, "report", trials), expected)


class LinesAcrossForksTest(unittest.TestCase):
    def test_children_forked_while_eight_workers_write_end_and_every_line_is_whole(self):
        # Pages come from another process: the loader's calls keep the GIL.
        server = subprocess.Popen([sys.executable, FIXTURE_SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            port = json.loads(server.stdout.readline())["http"]
            page = "http://127.0.0.1:%d/page/simple.html" % port
            missing = "http://127.0.0.1:%d/status/404" % port
            # Refused before anything is sent: a line on standard error at
            # no cost, as a text file is one on standard output.
            refused = "http://127.0.0.1:%d/\x00" % port
            text = os.path.join(SAMPLES, "retrieval.txt")
            forks = 300
            out = {}
            with captured_fds(out):
                loader = Q.WebLoader([], 8)
                children = []
                for i in range(forks):
                    # The workers write a line for each page on standard
                    # output and for each missing one on standard error.
                    if i % 2 == 0:
                        loader.InsertDataToExtract([Request(page), Request(missing)] * 4)
                    pid = os.fork()
                    if pid == 0:
                        # The child's own loaders write one line on each
                        # stream, then it leaves.
                        try:
                            Q.TXTLoader([Request(text)])
                            Q.WebLoader([Request(refused)])
                        finally:
                            os._exit(0)
                    children.append(pid)
                statuses = wait_for_children(children)
                hits = loader.GetKeywordOccurences("text: Fixture page").totalOccurences
                del loader
        finally:
            server.stdin.close()
            server.wait(timeout=30)
            server.stdout.close()
        hung = [pid for pid, status in statuses.items() if status is None]
        self.assertEqual(hung, [])
        self.assertEqual(set(statuses.values()), {0})
        self.assertEqual(hits, forks // 2 * 4)

        def counts(stream):
            lines = stream.splitlines(keepends=True)
            return {line: lines.count(line) for line in set(lines)}

        self.assertEqual(counts(out["out"]), {"Scrapped %s\n" % page: forks // 2 * 4,
                                              "IsRegularFile: %s\n" % text: forks})
        self.assertEqual(counts(out["err"]), {
            "Non OK status %s from response: Not Found(404)\n" % missing: forks // 2 * 4,
            "URL holds a NUL byte: %s\n" % refused.replace("\x00", "\\x00"): forks})


if __name__ == "__main__":
    unittest.main()
