"""Programs that end while the library's workers are busy, and how each run
ended. Shared by test_process_exit.py and bench/exit_beside_workers_bench.py.

Each case is a small script: a daemon thread starts some work of the library
(KINDS) and tells the main thread once it runs; the main thread waits a
moment more, writes LAST_LINE (one write, so that the workers' own lines
cannot come between its text and its line end) without flushing it, and
ends in one of the ENDINGS. A run is right when the process ends with the status the ending
chose and LAST_LINE reached its standard output whole (the workers may
write lines of their own after it): no crash, no hang, nothing of Python's
own output lost.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import quillmark_test_support
from fake_openai_server import FakeOpenAIServer
from quillmark_test_support import NER_DIR, make_certificate, place_models

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE_SERVER = os.path.join(quillmark_test_support.SOURCE_DIR, "tests", "fixtures", "web", "fixture_server.py")
MAKE_PDF = os.path.join(quillmark_test_support.SOURCE_DIR, "scripts", "make_pdf.py")
LAST_LINE = "the main thread's last line"
# A hang detector only: a right run takes a few seconds.
HANG_SECONDS = 90

PRELUDE = """
import os, signal, sys, threading, time
sys.path.insert(0, %(build)r)
import Quillmark as Q
R = Q.DataExtractRequestStruct


class LingeringStdout:
    # The interpreter flushes standard output once it is finalising; this
    # flush first sleeps, which lets go of the GIL, so native threads
    # waiting for the GIL get it while the interpreter is finalising.
    def __init__(self, out):
        self.out = out

    def write(self, text):
        return self.out.write(text)

    def flush(self, sleep=time.sleep):
        sleep(0.3)
        self.out.flush()


sys.stdout = LingeringStdout(sys.stdout)
busy = threading.Event()
"""

# kind: the daemon thread's work, a function `work` that sets busy once the
# library is at it. Each leaves the library's workers (or the daemon thread
# itself, in a call that lets go of the GIL) inside the named library when
# the program ends.
KINDS = {
    # One worker inside a page that keeps poppler busy for minutes; the
    # daemon thread holds the loader, which is never destroyed.
    "pdf_page": """
def work():
    loader = Q.PDFLoader([R(%(nested_pdf)r)], 1)
    busy.set()
    time.sleep(600)
""",
    # A pool of the NER extractor (ONNX Runtime) run by the daemon thread,
    # which lets go of the GIL while the pool runs. Each document of 10,000
    # words keeps a worker inside the extractor for tens of milliseconds.
    "ner_pool": """
def work():
    extractor = Q.MetadataHFExtractor()
    extractor.InitializeNERModel()
    docs = [Q.Document(("John Smith lives in Berlin and works for Acme in Paris " * 1000).split())] * 200
    busy.set()
    extractor.ProcessDocuments(docs, 4)
""",
    # Web loader workers in https exchanges with a server that never answers.
    "https_stalled": """
def work():
    loader = Q.WebLoader([R(%(https_base)r + "/hang")] * 8, 4)
    busy.set()
    time.sleep(600)
""",
    # Web loader workers reading https pages one after the other: at any
    # moment some are inside OpenSSL.
    "https_pages": """
def work():
    loader = Q.WebLoader([R(%(https_base)r + "/page/simple.html")] * 100000, 4)
    busy.set()
    time.sleep(600)
""",
    # An OpenAI embedder's pool (curl, OpenSSL) sending requests one after
    # the other to a local https server.
    "openai_pool": """
def work():
    docs = [Q.EmbeddingDocument(["text %%d" %% i]) for i in range(100000)]
    busy.set()
    Q.EmbeddingOpenAI().ProcessDocuments(docs, 4)
""",
    # A pool whose ProcessDocument is Python code: its workers take the GIL
    # for every document, also while the interpreter is finalising.
    "python_override_pool": """
class Tagger(Q.MetadataExtractor):
    def ProcessDocument(self, doc):
        return Q.Document(doc.pageContent, [("seen", "yes")])


def work():
    docs = [Q.Document(["x"]) for _ in range(100000)]
    busy.set()
    Tagger().ProcessDocuments(docs, 4)
""",
    # The same, the Python code calling into libtorch (with the GIL).
    "libtorch_override_pool": """
class Tensors(Q.MetadataExtractor):
    def ProcessDocument(self, doc):
        Q.toTensor([[float(i)] * 256 for i in range(256)])
        return doc


def work():
    docs = [Q.Document(["x"]) for _ in range(100000)]
    busy.set()
    Tensors().ProcessDocuments(docs, 4)
""",
    # Short native pools, one after the other, each letting go of the GIL:
    # one of them ends while the interpreter is finalising.
    "released_calls": """
def work():
    extractor = Q.MetadataRegexExtractor()
    docs = [Q.Document(["word"]) for _ in range(8)]
    busy.set()
    while True:
        extractor.ProcessDocuments(docs, 2)
""",
}

# ending: (the main thread's last statements, the exit status they choose).
ENDINGS = {
    "sys_exit": ("""
sys.stdout.write(%(last)r + "\\n")
sys.exit(3)
""", 3),
    "end_of_script": ("""
sys.stdout.write(%(last)r + "\\n")
""", 0),
    "unhandled_exception": ("""
sys.stdout.write(%(last)r + "\\n")
raise RuntimeError("the script fails here")
""", 1),
    "signal_handler_exit": ("""
def leave(signum, frame):
    sys.stdout.write(%(last)r + "\\n")
    sys.exit(4)


signal.signal(signal.SIGTERM, leave)
os.kill(os.getpid(), signal.SIGTERM)
time.sleep(60)
""", 4),
}

MAIN = """
threading.Thread(target=work, daemon=True).start()
if not busy.wait(60):
    os._exit(90)
time.sleep(1.0)
"""

# (kind, ending) pairs: the PDF page in every ending, the others in one each.
CASES = ([("pdf_page", ending) for ending in ENDINGS]
         + [("ner_pool", "sys_exit"), ("https_stalled", "end_of_script"), ("https_pages", "sys_exit"),
            ("openai_pool", "unhandled_exception"), ("python_override_pool", "end_of_script"),
            ("libtorch_override_pool", "sys_exit"), ("released_calls", "signal_handler_exit")])


def case_script(kind, ending, values):
    code, _ = ENDINGS[ending]
    return "".join([PRELUDE % values, KINDS[kind] % values, MAIN, code % dict(values, last=LAST_LINE)])


class Setting:
    """What the cases need: a scratch folder with the NER model under models/
    and the nested PDF, an https fixture server and a fake OpenAI server,
    both with a certificate the cases trust. Close() stops both."""

    def __init__(self, build_dir):
        self.folder = tempfile.mkdtemp(prefix="quillmark-exit-")
        self.build_dir = build_dir
        place_models(self.folder, NER_DIR)
        self.nested_pdf = os.path.join(self.folder, "nested.pdf")
        subprocess.run([sys.executable, MAKE_PDF, "nested", self.nested_pdf], check=True, stdout=subprocess.DEVNULL)
        self.cert, key = make_certificate(self.folder)
        self.fixture_server = subprocess.Popen([sys.executable, FIXTURE_SERVER, "--cert", self.cert, "--key", key],
                                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.https_base = "https://127.0.0.1:%d" % json.loads(self.fixture_server.stdout.readline())["https"]
        self.openai_server = FakeOpenAIServer(self.cert, key)

    def close(self):
        self.openai_server.Close()
        self.fixture_server.stdin.close()
        self.fixture_server.wait(timeout=30)
        self.fixture_server.stdout.close()
        shutil.rmtree(self.folder)

    def run(self, kind, ending):
        """Runs the case once; returns "ok" or what went wrong."""
        script = case_script(kind, ending, dict(build=self.build_dir, nested_pdf=self.nested_pdf,
                                                https_base=self.https_base))
        env = dict(os.environ, SSL_CERT_FILE=self.cert, NO_PROXY="127.0.0.1", OPENAI_API_KEY="sk-exit-test",
                   OPENAI_API_BASE=self.openai_server.base, PYTHONDONTWRITEBYTECODE="1")
        # Standard output buffered, as it is by default: the interpreter's end
        # must flush it.
        env.pop("PYTHONUNBUFFERED", None)
        try:
            run = subprocess.run([sys.executable, "-c", script], cwd=self.folder, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            return "hang"
        return outcome(run.returncode, run.stdout, ENDINGS[ending][1])


def outcome(returncode, stdout, status):
    if returncode < 0:
        return "crash (signal %d)" % -returncode
    if returncode != status:
        return "wrong status %d" % returncode
    # The workers may go on writing lines of their own after it.
    if LAST_LINE not in stdout.decode("utf-8", "replace").splitlines():
        return "last line lost"
    return "ok"
