"""Forks from four threads while the NER extractor's pool, a Python override
pool on the local embedding model, the regex extractor's pool and a PDF
loader's workers run: every child ends, and its NER run on the parent's
extractor, on a new extractor, its local embeddings and its regex run give
the parent's results, or, for the model jobs, the documented refusal of ONNX
Runtime when a call into it ran past the fork's bound. Worker threads start
in every child, however loaded the machine: the regex run is never refused."""
import json
import math
import os
import threading
import unittest

import quillmark_test_support
import Quillmark as Q
from quillmark_test_support import EMBEDDING_DIR, NER_DIR, NER_FIXTURES, enter_scratch_folder, place_models
from test_loaders_fork import in_child

SAMPLE = os.path.join(quillmark_test_support.SOURCE_DIR, "examples", "samples", "report.pdf")
REFUSAL = "ONNX Runtime was in use by another thread when this process was forked"
MODEL_JOBS = ("parent_ner", "new_ner", "embedding")
FORKING_THREADS = 4
FORKS_PER_THREAD = 100
HANG_SECONDS = 60


def outcome(call):
    try:
        return {"value": call()}
    except Q.RagException as e:
        return {"refused" if str(e).startswith(REFUSAL) else "error": str(e)}


class LocalEmbeddingOverride(Q.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        return Q.EmbeddingHuggingFaceTransformers(list(text))[0]


class ForkDuringModelWorkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        place_models(enter_scratch_folder("quillmark-model-fork-", cls.addClassCleanup), NER_DIR, EMBEDDING_DIR)
        with open(os.path.join(NER_FIXTURES, "expected.json"), encoding="utf-8") as expected:
            cls.case = json.load(expected)["cases"][1]

    def test_children_forked_during_pools_get_the_parents_results(self):
        ner = Q.MetadataHFExtractor()
        ner.InitializeNERModel()
        regex = Q.MetadataRegexExtractor()
        regex_docs = [Q.Document(["john@example.org", "2024-01-02", "plain words"]) for _ in range(8)]
        want = {
            "parent_ner": [list(pair) for pair in self.case["pairs"]],
            "new_ner": [list(pair) for pair in self.case["pairs"]],
            "embedding": Q.EmbeddingHuggingFaceTransformers(["the lazy dog"])[0],
            "regex": sorted(json.dumps(d.metadata) for d in regex.ProcessDocuments(regex_docs, 4)),
        }

        def in_the_child():
            # The model's "Model loaded successfully!" lines stay out of the test's output.
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
            fresh = Q.MetadataHFExtractor()
            return {
                "parent_ner": outcome(lambda: ner.ExtractMetadata(self.case["text"])),
                "new_ner": outcome(lambda: (fresh.InitializeNERModel(), fresh.ExtractMetadata(self.case["text"]))[1]),
                "embedding": outcome(lambda: Q.EmbeddingHuggingFaceTransformers(["the lazy dog"])[0]),
                "regex": outcome(lambda: sorted(json.dumps(d.metadata) for d in regex.ProcessDocuments(regex_docs, 4))),
            }

        stop = threading.Event()

        def keep_running(work):
            def loop():
                while not stop.is_set():
                    work()
            thread = threading.Thread(target=loop, daemon=True)
            thread.start()
            return thread

        silenced = os.dup(1)
        os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
        pools = [
            keep_running(lambda: ner.ProcessDocuments([Q.Document(self.case["text"])] * 8, 4)),
            keep_running(lambda: LocalEmbeddingOverride().ProcessDocuments(
                [Q.EmbeddingDocument(["the lazy dog"])] * 4, 2)),
            keep_running(lambda: regex.ProcessDocuments(regex_docs, 4)),
            keep_running(lambda: Q.PDFLoader([Q.DataExtractRequestStruct(SAMPLE)] * 8, 2)),
        ]
        children = []

        def fork_repeatedly():
            for _ in range(FORKS_PER_THREAD):
                children.append(in_child(in_the_child, hang_seconds=HANG_SECONDS))

        try:
            forkers = [threading.Thread(target=fork_repeatedly) for _ in range(FORKING_THREADS)]
            for forker in forkers:
                forker.start()
            for forker in forkers:
                forker.join()
        finally:
            stop.set()
            for pool in pools:
                pool.join(HANG_SECONDS)
            os.dup2(silenced, 1)
        self.assertEqual(len(children), FORKING_THREADS * FORKS_PER_THREAD)
        self.assertEqual(children.count(None), 0, "children hung")
        for child in children:
            for job, result in child.items():
                with self.subTest(job=job):
                    self.assertNotIn("error", result)
                    if "refused" in result:
                        self.assertIn(job, MODEL_JOBS)
                        continue
                    if job == "embedding":
                        self.assertTrue(all(math.isclose(a, b, abs_tol=1e-5)
                                            for a, b in zip(result["value"], want[job])))
                    else:
                        self.assertEqual(result["value"], want[job])


if __name__ == "__main__":
    unittest.main()
