"""A process that ran OpenMP jobs (the chunkers' and the cleaner's batches,
libtorch's parallel loops behind toTensor) on a thread, then forked from that
thread: the child, and every worker of a fork Pool, runs the same jobs to the
parent's results instead of waiting for ever for the parent's pool threads."""
import hashlib
import json
import multiprocessing
import threading
import unittest

from quillmark_test_support import EMBEDDING_DIR, enter_scratch_folder, place_models
import Quillmark as Q
from test_loaders_fork import in_child

# Hang detector: a child that has not answered by then waits for threads it
# does not have.
HANG_SECONDS = 60
SENTENCES = ["the quick brown fox jumps over the lazy dog. ", "hello world, this is a short text. ",
             "john smith lives in new york city and has a dog. ", "cafe creme brulee, naive people. "]


def records():
    return [Q.LoaderDataStruct("doc-%d" % i, SENTENCES[i % 4:] + SENTENCES[:i % 4]) for i in range(12)]


def documents(result):
    """A batch's documents in an order that does not depend on the team."""
    return sorted([json.dumps(d.metadata, sort_keys=True), d.page_content] for d in result)


def tensor_digest():
    rows = [[float((i * 512 + j) % 97) for j in range(512)] for i in range(512)]
    return hashlib.sha256(json.dumps(Q.toTensor(rows).tolist()).encode()).hexdigest()


JOBS = {
    "ChunkDefault": lambda: documents(Q.ChunkDefault(40, 10).ProcessDocuments(records(), 4)),
    "ChunkCount": lambda: documents(Q.ChunkCount(".", 1, 1).ProcessDocuments(records(), 4)),
    "ContentCleaner": lambda: [d.page_content for d in Q.ContentCleaner().ProcessDocuments(
        [Q.RAGDocument({"i": i}, "  Olá, mundo %d!  " % i) for i in range(12)], [], 4)],
    "ChunkSimilarity": lambda: documents(Q.ChunkSimilarity(40, 10).ProcessDocuments(records()[:4], 4)),
    "ChunkQuery": lambda: documents(Q.ChunkQuery(40, 10).ProcessDocuments(records()[:4], "lazy dog", -2.0, 4)),
    "toTensor": tensor_digest,
}


def run_job(name):
    return JOBS[name]()


class OpenMpJobsAfterAForkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        place_models(enter_scratch_folder("quillmark-openmp-fork-", cls.addClassCleanup), EMBEDDING_DIR)

    def test_each_job_gives_the_parents_results_in_a_forked_child(self):
        for name in JOBS:
            with self.subTest(job=name):
                # On this thread, the one that forks: its pool is the one a
                # child would otherwise inherit without threads.
                want = run_job(name)
                self.assertEqual(in_child(lambda: run_job(name), hang_seconds=HANG_SECONDS), json.loads(json.dumps(want)))
                # The parent's own next batch on this thread still runs.
                self.assertEqual(run_job(name), want)

    def test_each_job_gives_the_parents_results_in_a_fork_pool(self):
        want = {name: run_job(name) for name in JOBS}
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pending = {name: [pool.apply_async(run_job, (name,)) for _ in range(2)] for name in JOBS}
            for name, results in pending.items():
                for result in results:
                    with self.subTest(job=name):
                        self.assertEqual(result.get(timeout=HANG_SECONDS), want[name])

    def test_a_child_keeps_the_team_size_its_thread_had(self):
        # max_workers 1 sets the thread's OpenMP default to one thread, which
        # later batches there keep, in the parent and in a child forked from
        # it: their groups come in input order. On a thread of its own, so
        # the other tests keep the full team.
        def batch():
            return [d.page_content for d in Q.ChunkDefault(40, 10).ProcessDocuments(records(), 4)]

        seen = {}

        def on_thread():
            Q.ChunkDefault(40, 10).ProcessDocuments(records(), 1)
            seen["parent"] = batch()
            seen["child"] = in_child(batch, hang_seconds=HANG_SECONDS)

        thread = threading.Thread(target=on_thread)
        thread.start()
        thread.join()
        sequential = [c for r in records() for c in Q.SplitText(list(r.textContent), 10, 40)]
        self.assertEqual(seen, {"parent": sequential, "child": sequential})


if __name__ == "__main__":
    unittest.main()
