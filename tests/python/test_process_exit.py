"""A program that ends while the library's workers are busy: it ends with
the status Python chose, its output whole, without a crash or a hang
(core/process_exit.h, bindings/interpreter_end.h). Each case runs a small
script in a process of its own, several times, a few at a time."""
import concurrent.futures
import os
import subprocess
import sys
import unittest

import quillmark_test_support
from exit_beside_workers import CASES, HANG_SECONDS, Setting

RUNS = 3
AT_ONCE = 4

# Registers, through the C library, an exit handler that ends the process
# with status 77: seen only when the process's exit work runs up to it.
MARK_EXIT_WORK = """
import ctypes
libc = ctypes.CDLL(None)
libc["__cxa_atexit"].argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
libc["__cxa_atexit"](ctypes.cast(libc._exit, ctypes.c_void_p), ctypes.c_void_p(77), None)
"""
EXIT_WORK_RAN = 77


class ProgramEndsBesideBusyWorkersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.setting = Setting(quillmark_test_support.BUILD_DIR)

    @classmethod
    def tearDownClass(cls):
        cls.setting.close()

    def test_every_ending_beside_every_kind_of_work(self):
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            runs = {case: [pool.submit(self.setting.run, *case) for _ in range(RUNS)] for case in CASES}
            for (kind, ending), futures in runs.items():
                with self.subTest(name="%s, %s" % (kind, ending)):
                    self.assertEqual([future.result() for future in futures], ["ok"] * RUNS)

    def run_script(self, body):
        script = "import os, sys, threading, time\nsys.path.insert(0, %r)\nimport Quillmark as Q\n%s\n%s" % (
            quillmark_test_support.BUILD_DIR, MARK_EXIT_WORK, body)
        return subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=HANG_SECONDS)

    def hold_busy_loader(self):
        """A daemon thread holding a loader whose worker is inside a page
        that takes minutes, and a moment for the worker to get there."""
        return """
def hold():
    loader = Q.PDFLoader([Q.DataExtractRequestStruct(%r)], 1)
    time.sleep(600)


threading.Thread(target=hold, daemon=True).start()
time.sleep(1.0)
""" % self.setting.nested_pdf

    def test_exit_work_runs_only_when_nothing_is_at_work(self):
        busy_loader = self.hold_busy_loader()
        cases = [
            # Nothing was ever at work: every exit handler runs, the one
            # registered after the import included.
            ("idle", "sys.exit(3)", EXIT_WORK_RAN),
            # A worker inside a page: the library's handler runs first, even
            # before handlers registered after the library loaded.
            ("busy", busy_loader + "sys.exit(3)", 3),
            # A loader's workers that ended with it leave nothing at work.
            ("work ended", "Q.PDFLoader([], 2)\nsys.exit(3)", EXIT_WORK_RAN),
        ]
        for name, body, status in cases:
            with self.subTest(name=name):
                self.assertEqual(self.run_script(body).returncode, status)

    def test_forked_child_of_a_busy_parent_runs_its_exit_work(self):
        # The parent's workers are not the child's: the child ends as usual.
        run = self.run_script(self.hold_busy_loader() + """
pid = os.fork()
if pid == 0:
    sys.exit(3)
print("child", os.waitpid(pid, 0)[1] >> 8)
sys.exit(5)
""")
        self.assertEqual(run.returncode, 5)
        self.assertEqual(run.stdout.decode().splitlines()[-1], "child %d" % EXIT_WORK_RAN)


if __name__ == "__main__":
    unittest.main()
