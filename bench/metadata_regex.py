"""Documents per second of MetadataRegexExtractor.ProcessDocuments beside
Python's re doing the same five patterns (full matches, in name order) on the
same 10,000 documents, single-threaded.

Run from the repository with the built module on the path:
    PYTHONPATH=build python3.8 bench/metadata_regex.py [runs=3] [documents=10000]
Each line: size, median of the runs for ours and for re, and re/ours
(above 1.00 means ours is faster). A warm-up call on 50 documents precedes
each case.
"""
import re
import statistics
import sys
import time

import Quillmark

PATTERNS = sorted({
    "ProperName": r"[A-Z][a-z]+(?:\s[A-Z][a-z]+)*",
    "Date": r"\b\d{1,2}/\d{1,2}/\d{2,4}\b|\b\d{4}-\d{2}-\d{2}\b",
    "Number": r"\b\d+\b",
    "Email": r"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b",
    "URL": r"\bhttps?://[^\s]+\b",
}.items())


def make_pieces(count):
    return [["%d/%d/20%02d" % (i % 28 + 1, i % 12 + 1, i % 100), str(i), "Maria Silva", "user%d@example.com" % i,
             "https://example.com/page/%d" % i, "hello world", "Call 42 now",
             "2024-%02d-%02d" % (i % 12 + 1, i % 28 + 1)] for i in range(count)]


def with_re(pieces_per_doc):
    # ASCII text: re's Unicode \d, \s and \b agree with RE2's here.
    compiled = [(name, re.compile(pattern)) for name, pattern in PATTERNS]
    out = []
    for pieces in pieces_per_doc:
        metadata = []
        for piece in pieces:
            for name, pattern in compiled:
                if pattern.fullmatch(piece):
                    metadata.append((piece, name))
        out.append(metadata)
    return out


def median_seconds(runs, call):
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        seconds.append(time.perf_counter() - start)
    return statistics.median(seconds)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    pieces = make_pieces(count)
    docs = [Quillmark.Document(p) for p in pieces]
    extractor = Quillmark.MetadataRegexExtractor()
    ours_once = extractor.ProcessDocuments(docs, 1)
    assert [d.metadata for d in ours_once] == with_re(pieces), "re and RE2 disagree"
    with_re(pieces[:50])
    base = median_seconds(runs, lambda: with_re(pieces))
    for workers in (1, 2, 4, 8):
        extractor.ProcessDocuments(docs[:50], workers)
        ours = median_seconds(runs, lambda: extractor.ProcessDocuments(docs, workers))
        print("metadata_regex %d docs workers %d ours %.3fs (%.0f docs/s) base re %.3fs (%.0f docs/s) speedup %.4f"
              % (count, workers, ours, count / ours, base, count / base, base / ours), flush=True)


if __name__ == "__main__":
    main()
