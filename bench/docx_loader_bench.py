#!/usr/bin/env python3.8
"""DOCX loader throughput in paragraphs per second, beside Python's zipfile
and ElementTree (expat, in C) walking the same element path:
  - one document of 20,000 paragraphs, no workers;
  - 200 documents of 500 paragraphs, 1 to 8 workers, against the same
    baseline reading them one after another.

Usage: PYTHONPATH=build python3.8 bench/docx_loader_bench.py [runs]   (default 5; median printed)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import xml.etree.ElementTree as ET

import Quillmark as Q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"


def baseline(paths):
    """The same paragraph texts, the same rules, with the standard library."""
    count = 0
    for path in paths:
        with zipfile.ZipFile(path) as z:
            root = ET.fromstring(z.read("word/document.xml"))
        for p in root.find(W + "body").findall(W + "p"):
            text = "".join((t.text or "") + "\n" for r in p.findall(W + "r") for t in r.findall(W + "t"))
            if text:
                count += 1
    return count


def ours(paths, workers):
    loader = Q.DOCXLoader([Q.DataExtractRequestStruct(p) for p in paths], workers)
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


def report(name, paragraphs, ours_s, base_s):
    print("%s %d paragraphs ours %.3fs (%.0f paragraphs/s) base(zipfile+ElementTree) %.3fs (%.0f paragraphs/s) "
          "speedup %.2f" % (name, paragraphs, ours_s, paragraphs / ours_s, base_s, paragraphs / base_s,
                            base_s / ours_s), flush=True)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    tmp = tempfile.mkdtemp(prefix="quillmark-docx-bench-")
    make = [sys.executable, os.path.join(ROOT, "scripts", "make_docx.py"), "bench"]
    try:
        big = os.path.join(tmp, "big.docx")
        subprocess.run(make + [big, "20000"], check=True)
        os.makedirs(os.path.join(tmp, "many"))
        subprocess.run(make + [os.path.join(tmp, "many", "doc_000.docx"), "500"], check=True)
        many = [os.path.join(tmp, "many", "doc_%03d.docx" % i) for i in range(200)]
        for path in many[1:]:
            shutil.copyfile(many[0], path)
        devnull = os.open(os.devnull, os.O_WRONLY)
        saved = os.dup(1)
        sys.stdout.flush()
        os.dup2(devnull, 1)  # the loader announces every file on standard output
        try:
            results = [("docx_big workers=0", 20000, median_seconds(runs, lambda: ours([big], 0)),
                        median_seconds(runs, lambda: baseline([big])))]
            base_s = median_seconds(runs, lambda: baseline(many))
            for workers in (1, 2, 4, 8):
                results.append(("docx_many workers=%d" % workers, 200 * 500,
                                median_seconds(runs, lambda: ours([os.path.join(tmp, "many")], workers)), base_s))
        finally:
            os.dup2(saved, 1)
            os.close(saved)
            os.close(devnull)
        assert baseline([big]) == len(ours([big], 0).GetTextContent("big").textContent) == 20000
        for row in results:
            report(*row)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
