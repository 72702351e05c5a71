#!/usr/bin/env python3.8
"""What a forked child's OpenMP batches cost against the parent's: for each
job (the chunkers' and the cleaner's ProcessDocuments on a team of 8, and
toTensor of a 512x512 list through libtorch's parallel loops), the median
of RUNS batches in the parent on the thread that forks, then in a child
forked from it its first batch (which starts the child's own pool of
threads) and the median of its next ones. Rows print the milliseconds and
the child's ratios to the parent.

Usage: PYTHONPATH=build python3.8 bench/openmp_child_batch_bench.py [runs]   (default 20)
"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import Quillmark as Q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENTENCES = ["the quick brown fox jumps over the lazy dog. ", "hello world, this is a short text. ",
             "john smith lives in new york city and has a dog. ", "cafe creme brulee, naive people. "]


def records(count):
    return [Q.LoaderDataStruct("doc-%d" % i, SENTENCES * 40) for i in range(count)]


ROWS = 512
TENSOR = [[float((i * ROWS + j) % 97) for j in range(ROWS)] for i in range(ROWS)]
JOBS = {
    "ChunkDefault": lambda: Q.ChunkDefault(100, 20).ProcessDocuments(records(256), 8),
    "ChunkCount": lambda: Q.ChunkCount(".", 1, 2).ProcessDocuments(records(256), 8),
    "ContentCleaner": lambda: Q.ContentCleaner().ProcessDocuments(
        [Q.RAGDocument({}, "  Olá, mundo!  " * 200) for _ in range(256)], [], 8),
    "ChunkSimilarity": lambda: Q.ChunkSimilarity(100, 20).ProcessDocuments(records(8), 8),
    "ChunkQuery": lambda: Q.ChunkQuery(100, 20).ProcessDocuments(records(8), "lazy dog", 0.1, 8),
    "toTensor": lambda: Q.toTensor(TENSOR),
}


def seconds(job):
    started = time.perf_counter()
    job()
    return time.perf_counter() - started


def in_child(runs, job):
    """The child's first batch and the median of its next runs, in ms."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        first = seconds(job)
        rest = statistics.median(seconds(job) for _ in range(runs))
        os.write(write_end, json.dumps([first, rest]).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        first, rest = json.loads(pipe.read())
    os.waitpid(pid, 0)
    return first, rest


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    work = tempfile.mkdtemp(prefix="quillmark-openmp-bench-")
    model = os.path.join(work, "models", "sentence-transformers", "all-MiniLM-L6-v2")
    os.makedirs(model)
    for name in ("model.onnx", "tokenizer.json"):
        shutil.copy(os.path.join(ROOT, "tests", "fixtures", "local_embeddings", name), model)
    os.chdir(work)
    try:
        for name, job in JOBS.items():
            parent_first = seconds(job)  # the parent's team and caches are made
            parent = statistics.median(seconds(job) for _ in range(runs))
            first, rest = in_child(runs, job)
            print("openmp_child_batch %-15s parent first %8.2fms median %8.2fms | child first %8.2fms (%.2fx) "
                  "median %8.2fms (%.2fx)" % (name, parent_first * 1e3, parent * 1e3, first * 1e3, first / parent,
                                              rest * 1e3, rest / parent), flush=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
