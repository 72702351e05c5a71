"""Forks while a worker spends minutes inside poppler: os.fork(),
subprocess.run and a multiprocessing start return within the fork's bound
(a quarter of a second) plus scheduling, not once the page is read; the
child refuses PDFs with a clear RagException (a loader with workers
reports it as it reports every failure), reads everything else, and a
child forked while no call was long reads PDFs."""
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time
import unittest

import quillmark_test_support
import Quillmark as Q
from test_loaders_fork import FORK_WAIT_BOUND_SECONDS, in_child

Request = Q.DataExtractRequestStruct
SAMPLE = os.path.join(quillmark_test_support.SOURCE_DIR, "examples", "samples", "report.pdf")
TEXT = os.path.join(quillmark_test_support.SOURCE_DIR, "examples", "samples", "retrieval.txt")
MAKE_PDF = os.path.join(quillmark_test_support.SOURCE_DIR, "scripts", "make_pdf.py")
REFUSAL = "The PDF library (poppler) was in use by another thread when this process was forked"
# Hang detectors, far above what any step needs: a child that has not
# answered after CHILD_SECONDS hung; the whole storm gets STORM_SECONDS.
CHILD_SECONDS = 60
STORM_SECONDS = 600


def forked(body):
    """Runs body() in a child forked here. Returns the seconds os.fork()
    took to return in this process and what body returned ({"error": text}
    when it raised), or None when the child did not end in time."""
    fork_took = []
    result = in_child(body, fork_took, CHILD_SECONDS)
    return fork_took[0], result


def read_inline():
    """What a loader without workers gives for a text file and a PDF."""
    def outcome(call):
        try:
            return {"returned": call()}
        except Q.RagException as e:
            return {"raised": str(e)}

    return {
        "txt": outcome(lambda: list(Q.TXTLoader([Request(TEXT)]).GetTextContent("retrieval").textContent)),
        "pdf": outcome(lambda: list(Q.PDFLoader([Request(SAMPLE)]).GetTextContent("report").textContent)),
    }


def read_with_workers():
    """The record a loader with two workers gives for the PDF, and what it
    wrote to standard error."""
    with tempfile.TemporaryFile() as err:
        os.dup2(err.fileno(), 2)
        loader = Q.PDFLoader([Request(SAMPLE)], 2)
        record = loader.GetTextContent("report")
        del loader
        err.seek(0)
        return {"record": None if record is None else list(record.textContent),
                "err": err.read().decode("utf-8", "replace")}


def timed(call):
    started = time.monotonic()
    result = call()
    return time.monotonic() - started, result


def run_true():
    return subprocess.run(["true"]).returncode


def start_process():
    process = multiprocessing.get_context("fork").Process(target=os._exit, args=(0,))
    seconds, _ = timed(process.start)
    process.join(CHILD_SECONDS)
    return seconds, process.exitcode


def storm(slow_pdf):
    """In a process of its own, which leaves with os._exit once done, never
    waiting for the page: the forks' figures with no library call under
    way, then while a worker reads slow_pdf's page. Prints RESULT and the
    figures as JSON."""
    result = {"idle": {"fork": [], "run": [], "start": []}, "busy": {}}
    idle = result["idle"]
    for _ in range(3):
        seconds, read = forked(read_inline)
        idle["fork"].append(seconds)
        idle["read"] = read
        idle["run"].append(timed(run_true)[0])
        idle["start"].append(start_process()[0])

    # Forks while two workers open and read small PDFs, calls of a few
    # milliseconds: each fork waits for the call under way, so every child
    # reads PDFs, whatever the wall clock does meanwhile. The seconds each
    # refused child's fork took are kept, and any other failure.
    short_calls = Q.PDFLoader([Request(SAMPLE)] * 2000, 2)
    forks = [forked(read_inline) for _ in range(20)]
    raised = [(seconds, read["pdf"]["raised"]) for seconds, read in forks
              if read is not None and "raised" in read["pdf"]]
    result["short"] = {"hung": sum(1 for _, read in forks if read is None),
                       "refused_forks": [seconds for seconds, text in raised if text.startswith(REFUSAL)],
                       "failed": [text for _, text in raised if not text.startswith(REFUSAL)]}
    del short_calls

    used = time.process_time()
    loader = Q.PDFLoader([Request(slow_pdf)], 1)  # noqa: F841 - at work until the exit below
    # The worker opens the document in milliseconds: one second of its CPU
    # time later it is inside the page's text, for minutes.
    while time.process_time() - used < 1:
        time.sleep(0.05)
    busy = result["busy"]
    busy["fork"], busy["read"] = forked(read_inline)
    busy["fork_workers"], busy["read_with_workers"] = forked(read_with_workers)
    busy["run"], busy["run_code"] = timed(run_true)
    busy["start"], busy["start_code"] = start_process()
    # The page is still being read: the loader is never dropped.
    print("RESULT " + json.dumps(result), flush=True)
    os._exit(0)


class ForkDuringALongLibraryCallTest(unittest.TestCase):
    # What the storm's process runs with: the machine's own clocks here.
    ENVIRONMENT = {}

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.slow_pdf = os.path.join(cls.directory.name, "million_glyphs.pdf")
        subprocess.run([sys.executable, MAKE_PDF, "nested", cls.slow_pdf], check=True)
        script = """
import sys
sys.path.insert(0, %r)
from test_fork_bound import storm
storm(%r)
""" % (quillmark_test_support.BUILD_DIR, cls.slow_pdf)
        storm_process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, cwd=os.path.dirname(os.path.abspath(__file__)),
                                         env=dict(os.environ, **cls.ENVIRONMENT))
        try:
            out, _ = storm_process.communicate(timeout=STORM_SECONDS)
        except subprocess.TimeoutExpired:
            out = b""
        finally:
            # Never waits for the page: the process goes, and its worker with it.
            storm_process.kill()
            storm_process.wait()
        lines = [line for line in out.decode().splitlines() if line.startswith("RESULT ")]
        cls.result = json.loads(lines[0][len("RESULT "):]) if lines else None

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def setUp(self):
        self.assertIsNotNone(self.result, "the storm did not finish: a fork waited for the page")

    def test_fork_subprocess_and_multiprocessing_return_without_waiting_for_the_page(self):
        idle, busy = self.result["idle"], self.result["busy"]
        for kind in ("fork", "run", "start"):
            with self.subTest(kind=kind):
                # The bound plus scheduling, with room for a loaded machine:
                # what the same call took with no library call under way,
                # many times over, still far below the page's minutes.
                allowance = 5 + 20 * max(idle[kind])
                self.assertLess(busy[kind], allowance)
        self.assertEqual(busy["run_code"], 0)
        self.assertEqual(busy["start_code"], 0)

    def test_child_forked_during_the_page_refuses_pdfs_and_reads_the_rest(self):
        idle, busy = self.result["idle"], self.result["busy"]
        self.assertIsNotNone(busy["read"], "the child hung")
        self.assertEqual(busy["read"]["txt"], idle["read"]["txt"])
        self.assertIn("raised", busy["read"]["pdf"])
        self.assertTrue(busy["read"]["pdf"]["raised"].startswith(REFUSAL), busy["read"]["pdf"])

    def test_loader_with_workers_in_that_child_reports_the_refusal_as_its_failures(self):
        seen = self.result["busy"]["read_with_workers"]
        self.assertIsNotNone(seen, "the child hung")
        self.assertIsNone(seen["record"])
        self.assertIn(REFUSAL, seen["err"])

    def test_child_forked_while_no_call_is_long_reads_pdfs(self):
        read = self.result["idle"]["read"]
        self.assertIsNotNone(read, "the child hung")
        self.assertIn("returned", read["pdf"])
        self.assertIn("river", " ".join(read["pdf"]["returned"]))
        self.assertIn("returned", read["txt"])
        short = self.result["short"]
        self.assertEqual(short["hung"], 0)
        self.assertEqual(short["failed"], [])
        # A call of milliseconds ends within the fork's bound, unless the
        # machine is so loaded that its thread is held off the CPU past it:
        # a child refused PDFs only when its fork waited the whole bound
        # (kept on another clock: 10 ms spare).
        for seconds in short["refused_forks"]:
            self.assertGreaterEqual(seconds, FORK_WAIT_BOUND_SECONDS - 0.01,
                                    "a child refused PDFs after a fork that did not wait its bound")


def wall_clock_moved_by(seconds):
    """The storm's environment with its process's wall clock moved (see
    wall_clock_shift.c); the kernel's timed waits keep the true clock."""
    shim = os.path.join(quillmark_test_support.BUILD_DIR, "libquillmark_wall_clock_shift.so")
    return {"LD_PRELOAD": shim, "QUILLMARK_WALL_CLOCK_SHIFT": str(seconds)}


class ForkWithTheWallClockSteppedBackTest(ForkDuringALongLibraryCallTest):
    """A fork's wait runs on the monotonic clock: with the wall clock an hour
    behind, a fork still waits for a short call under way."""
    ENVIRONMENT = wall_clock_moved_by(-3600)


class ForkWithTheWallClockSteppedForwardTest(ForkDuringALongLibraryCallTest):
    """With the wall clock an hour ahead, a fork beside the long page still
    goes ahead after its quarter of a second."""
    ENVIRONMENT = wall_clock_moved_by(3600)


if __name__ == "__main__":
    unittest.main()
