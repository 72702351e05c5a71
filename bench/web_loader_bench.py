#!/usr/bin/env python3.8
"""Web loader throughput in pages per second through the fixture server on
127.0.0.1 (tests/fixtures/web/fixture_server.py in four processes, a page of
200 styled paragraphs), beside Python's urllib and html.parser collecting the same
font-size lines with as many threads as the loader has workers.

Usage: PYTHONPATH=build python3.8 bench/web_loader_bench.py [runs]   (default 5; median printed)
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from html.parser import HTMLParser

import Quillmark as Q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = 200
SIZE = re.compile(r"font-size:\s*([\d\.]+\w+%?);?")
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"}


class Lines(HTMLParser):
    """Body text with the size of the nearest styled ancestor (well-formed pages only)."""

    def __init__(self):
        super().__init__()
        self.stack, self.lines, self.in_body = [], [], False

    def handle_starttag(self, tag, attrs):
        if tag == "body":
            self.in_body = True
        if tag in VOID:
            return
        match = SIZE.search(dict(attrs).get("style") or "")
        self.stack.append(match.group(1) if match else (self.stack[-1] if self.stack else "default"))

    def handle_endtag(self, tag):
        if tag not in VOID and self.stack:
            self.stack.pop()

    def handle_data(self, data):
        if self.in_body and data.strip():
            self.lines.append("font-size: %s, text: %s" % (self.stack[-1] if self.stack else "default", data))


def baseline_page(url):
    with urllib.request.urlopen(url, timeout=30) as response:
        parser = Lines()
        parser.feed(response.read().decode("utf-8"))
        return parser.lines


def baseline(urls, workers):
    with ThreadPoolExecutor(max(workers, 1)) as pool:
        return list(pool.map(baseline_page, urls))


def ours(urls, workers):
    loader = Q.WebLoader([Q.DataExtractRequestStruct(u) for u in urls], workers)
    loader.GetTextContent("")
    return loader


def median_seconds(runs, work):
    work()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "fixtures", "web", "fixture_server.py"),
                               "--processes", "4"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = json.loads(server.stdout.readline())["http"]
        urls = ["http://127.0.0.1:%d/lines/200?page=%d" % (port, i) for i in range(PAGES)]
        loader = ours(urls[:1], 0)
        assert loader.GetTextContent(urls[0]).textContent == baseline_page(urls[0])
        results = []
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        sys.stdout.flush()
        os.dup2(devnull, 1)  # the loader announces every page on standard output
        try:
            for workers in (0, 1, 4, 8):
                results.append((workers, median_seconds(runs, lambda: ours(urls, workers)),
                                median_seconds(runs, lambda: baseline(urls, workers))))
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        for workers, ours_s, base_s in results:
            print("web_pages workers=%d %d pages ours %.3fs (%.0f pages/s) base(urllib+html.parser, %d threads) "
                  "%.3fs (%.0f pages/s) speedup %.2f" % (workers, PAGES, ours_s, PAGES / ours_s, max(workers, 1),
                                                          base_s, PAGES / base_s, base_s / ours_s), flush=True)
    finally:
        server.stdin.close()
        server.wait()
        server.stdout.close()


if __name__ == "__main__":
    main()
