#!/usr/bin/env python3.8
"""What TLS costs a web page: the same 200 small pages over http and over
https from the fixture server on 127.0.0.1 (four processes, a test
certificate trusted through SSL_CERT_FILE, in a bundle with the system's
trust store, as a trust store of real size), read by the web loader inline
(no workers) and with 8 workers, beside Python's urllib with one shared
SSLContext and as many threads. Prints, per page, the medians of interleaved
rounds for each, the https/http ratio of each and ours against urllib's
(at most 1.25 is the aim: TLS costs us no more, relatively, than it costs
urllib).

Usage: PYTHONPATH=build python3.8 bench/https_vs_http_bench.py [rounds]   (default 3)
"""
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = 200
FOLDER = tempfile.mkdtemp()
CERT, KEY = os.path.join(FOLDER, "cert.pem"), os.path.join(FOLDER, "key.pem")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", KEY,
                "-out", CERT], check=True, capture_output=True)
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
BUNDLE = os.path.join(FOLDER, "bundle.pem")
with open(BUNDLE, "wb") as bundle:
    if os.path.exists(SYSTEM_BUNDLE):
        with open(SYSTEM_BUNDLE, "rb") as system:
            bundle.write(system.read())
    with open(CERT, "rb") as cert:
        bundle.write(cert.read())
# Read by both at their first https request.
os.environ["SSL_CERT_FILE"] = BUNDLE

import Quillmark as Q  # noqa: E402


def ours(urls, workers):
    loader = Q.WebLoader([Q.DataExtractRequestStruct(u) for u in urls], workers)
    loader.GetTextContent("")
    return loader


# One context for every request, as a program that cares would keep it.
URLLIB_TLS = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ssl.create_default_context()))


def base_page(url):
    with URLLIB_TLS.open(url, timeout=30) as response:
        return response.read()


def base(urls, workers):
    with ThreadPoolExecutor(max(workers, 1)) as pool:
        return list(pool.map(base_page, urls))


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "web", "fixture_server.py"),
                               "--cert", CERT, "--key", KEY, "--processes", "4"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        ports = json.loads(server.stdout.readline())
        urls = {scheme: ["%s://127.0.0.1:%d/page/simple.html?page=%d" % (scheme, ports[scheme], i)
                         for i in range(PAGES)] for scheme in ("http", "https")}
        runs = [(who, workers, scheme) for workers in (0, 8) for who in ("ours", "base")
                for scheme in ("http", "https")]
        work = {"ours": ours, "base": base}
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        sys.stdout.flush()
        os.dup2(devnull, 1)  # the loader announces every page on standard output
        seconds = {run: [] for run in runs}
        try:
            page = ours(urls["https"][:1], 0).GetTextContent(urls["https"][0])
            assert page is not None, "the https page was not read"
            for run in runs:  # warm-up, discarded
                who, workers, scheme = run
                work[who](urls[scheme], workers)
            for _ in range(rounds):
                for run in runs:
                    who, workers, scheme = run
                    start = time.perf_counter()
                    work[who](urls[scheme], workers)
                    seconds[run].append(time.perf_counter() - start)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        for workers in (0, 8):
            per_page = {(who, scheme): statistics.median(seconds[(who, workers, scheme)]) / PAGES * 1000
                        for who in ("ours", "base") for scheme in ("http", "https")}
            ratio = {who: per_page[(who, "https")] / per_page[(who, "http")] for who in ("ours", "base")}
            print("https_vs_http workers=%d %d pages, per page: ours http %.2fms https %.2fms ratio %.2f; "
                  "base(urllib, shared SSLContext, %d threads) http %.2fms https %.2fms ratio %.2f; "
                  "ours/base ratio %.2f" % (workers, PAGES, per_page[("ours", "http")], per_page[("ours", "https")],
                                            ratio["ours"], max(workers, 1), per_page[("base", "http")],
                                            per_page[("base", "https")], ratio["base"],
                                            ratio["ours"] / ratio["base"]), flush=True)
    finally:
        server.stdin.close()
        server.wait()
        server.stdout.close()
        shutil.rmtree(FOLDER)


if __name__ == "__main__":
    main()
