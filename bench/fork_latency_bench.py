#!/usr/bin/env python3.8
"""How long os.fork() takes to return, called from a thread of a process
whose loaders are at work, beside the same process with no loader at work
(the baseline): the median, 99th percentile and maximum of FORKS forks,
each child leaving at once. Rows:
  - idle:      no loader (the baseline itself);
  - pdf:       4 PDF workers reading the PDF bench corpus (scripts/make_pdf.py
               bench: 100 ten-page documents, read over and over);
  - pdf_long:  1 PDF worker inside one page poppler reads for minutes
               (scripts/make_pdf.py nested), a few forks: each waits for the
               fork's bound, never for the page;
  - https:     8 web workers loading https pages from the fixture server on
               127.0.0.1 (tests/fixtures/web/fixture_server.py with a
               self-signed certificate, trusted through SSL_CERT_FILE);
  - openmp:    the forking thread runs a ChunkDefault batch on 8 threads
               before each fork, so each fork lets a live OpenMP pool go;
  - ner:       a thread keeps the NER extractor's pool of 4 workers running
               the test fixture model (tests/fixtures/ner), whose every run
               is a call into ONNX Runtime a fork waits for.

Usage: PYTHONPATH=build python3.8 bench/fork_latency_bench.py [forks]   (default 400)
Each row runs in a process of its own, which leaves with os._exit, so that
no loader waits for its work and no row's work outlasts it.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import Quillmark as Q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
Request = Q.DataExtractRequestStruct


def fork_latencies(count, pause, before_each=None):
    """Forks count times from a new thread, pause seconds apart, after
    before_each() when given; the seconds each os.fork() took to return in
    the parent."""
    seconds = []

    def forker():
        for _ in range(count):
            if before_each is not None:
                before_each()
            started = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            seconds.append(time.perf_counter() - started)
            os.waitpid(pid, 0)
            time.sleep(pause)

    thread = threading.Thread(target=forker)
    thread.start()
    thread.join()
    return seconds


def row(name, seconds, baseline):
    ordered = sorted(seconds)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    base = sorted(baseline)
    print("fork_latency %s forks=%d ours median %.1fms p99 %.1fms max %.1fms base(idle) median %.1fms p99 %.1fms "
          "max %.1fms" % (name, len(seconds), statistics.median(ordered) * 1e3, p99 * 1e3, ordered[-1] * 1e3,
                          statistics.median(base) * 1e3, base[min(len(base) - 1, int(len(base) * 0.99))] * 1e3,
                          base[-1] * 1e3), flush=True)


def certificate(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
                    "-out", cert], check=True, stderr=subprocess.DEVNULL)
    return cert, key


def load(kind, directory, port):
    """Sets the row's loaders to work; returns them, never to be dropped."""
    if kind == "pdf":
        return Q.PDFLoader([Request(os.path.join(directory, "many"))] * 50, 4)
    if kind == "pdf_long":
        used = time.process_time()
        loader = Q.PDFLoader([Request(os.path.join(directory, "nested.pdf"))], 1)
        while time.process_time() - used < 1:  # the worker is inside the page
            time.sleep(0.05)
        return loader
    if kind == "https":
        return Q.WebLoader([Request("https://127.0.0.1:%d/lines/200?page=%d" % (port, i)) for i in range(4000)], 8)
    if kind == "ner":
        fixtures = os.path.join(ROOT, "tests", "fixtures", "ner")
        model = os.path.join(directory, "models", "dbmdz", "bert-large-cased-finetuned-conll03-english")
        os.makedirs(os.path.join(model, "tokenizer"), exist_ok=True)
        for name in ("model.onnx", "label_map.json"):
            shutil.copy(os.path.join(fixtures, name), model)
        shutil.copy(os.path.join(fixtures, "tokenizer.json"), os.path.join(model, "tokenizer"))
        os.chdir(directory)
        extractor = Q.MetadataHFExtractor()
        extractor.InitializeNERModel()
        documents = [Q.Document(["John Smith lives in New York and works at Google."])] * 64

        def keep_extracting():
            while True:
                extractor.ProcessDocuments(documents, 4)

        threading.Thread(target=keep_extracting, daemon=True).start()
        return extractor
    return None


def chunk_batch():
    records = [Q.LoaderDataStruct("doc-%d" % i, ["sentence %d. " % k * 20 for k in range(8)]) for i in range(64)]
    Q.ChunkDefault(40, 10).ProcessDocuments(records, 8)


ROWS = [("idle", "idle"), ("pdf", "pdf workers=4"), ("pdf_long", "pdf_long workers=1"), ("https", "https workers=8"),
        ("openmp", "openmp batch before each fork, team=8"), ("ner", "ner workers=4")]


def measure(kind, forks, directory, port):
    """One row, in a process of its own: prints its fork latencies as JSON
    and leaves with os._exit, its loaders' work still under way."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    out = os.dup(1)
    os.dup2(devnull, 1)
    os.dup2(devnull, 2)
    loaders = load(kind, directory, port)  # noqa: F841 - at work until the exit, which never waits for them
    seconds = fork_latencies(forks if kind != "pdf_long" else 10, 0.002 if kind != "pdf_long" else 0.1,
                             chunk_batch if kind == "openmp" else None)
    os.write(out, (json.dumps(seconds) + "\n").encode())
    os._exit(0)


def main():
    forks = int(sys.argv[1]) if len(sys.argv) > 1 else 400
    directory = tempfile.mkdtemp(prefix="quillmark-fork-bench-")
    make_pdf = os.path.join(ROOT, "scripts", "make_pdf.py")
    subprocess.run([sys.executable, make_pdf, "bench", directory], check=True)
    subprocess.run([sys.executable, make_pdf, "nested", os.path.join(directory, "nested.pdf")], check=True)
    cert, key = certificate(directory)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "web", "fixture_server.py"),
                               "--cert", cert, "--key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = json.loads(server.stdout.readline())["https"]
        environment = dict(os.environ, SSL_CERT_FILE=cert)
        baseline = None
        for kind, name in ROWS:
            run = subprocess.run([sys.executable, os.path.abspath(__file__), "--row", kind, str(forks), directory,
                                  str(port)], stdout=subprocess.PIPE, env=environment, check=True)
            seconds = json.loads(run.stdout)
            baseline = baseline or seconds
            row(name, seconds, baseline)
    finally:
        server.stdin.close()
        server.wait()
        server.stdout.close()
        shutil.rmtree(directory)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--row"]:
        measure(sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    else:
        main()
