"""Python surface of ChunkSimilarity and ChunkQuery: constructors, the local
fixture model (orderings checked against numpy) and the OpenAI back end
against a local fake server."""
import json
import math
import os
import shutil
import subprocess
import unittest

from quillmark_test_support import EMBEDDING_DIR, enter_scratch_folder, place_models
import Quillmark as Q

from fake_openai_server import FakeOpenAIServer, VectorFor

DEBIAN_PYTHON = "/usr/bin/python3"  # has numpy; CPython 3.8 here does not
OPENAI_KEY = "sk-similarity-test"
SENTENCES = [
    "the quick brown fox jumps over the lazy dog.",
    "hello world, this is a short text.",
    "john smith lives in new york city and has a dog.",
    "cafe creme brulee, naive people, much longer words.",
    "the lazy dog jumps over the quick brown fox.",
]
SERVER = None


def setUpModule():
    # The OpenAI client is process-wide and fixed by its first start, so this
    # whole process talks to one fake server with one key.
    global SERVER
    SERVER = FakeOpenAIServer()
    os.environ["OPENAI_API_BASE"] = SERVER.base
    os.environ["NO_PROXY"] = "127.0.0.1"
    os.environ.pop("OPENAI_API_KEY", None)


def tearDownModule():
    SERVER.Close()


def texts(documents):
    return [d.page_content for d in documents]


def numpy_centrality(vectors):
    """numpy's float32 e_i . sum(e) for each row and its descending order (stable)."""
    script = ("import json, sys, numpy as np\n"
              "e = np.array(json.load(sys.stdin), dtype=np.float32)\n"
              "s = (e @ e.T).sum(axis=1)\n"
              "print(json.dumps({'sums': s.tolist(), 'order': np.argsort(-s, kind='stable').tolist()}))\n")
    out = subprocess.run([DEBIAN_PYTHON, "-c", script], input=json.dumps(vectors), capture_output=True,
                         text=True, check=True).stdout
    result = json.loads(out)
    return result["sums"], result["order"]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


class ConstructorTest(unittest.TestCase):
    def setUp(self):
        self._saved_key = os.environ.pop("OPENAI_API_KEY", None)

    def tearDown(self):
        os.environ.pop("OPENAI_API_KEY", None)
        if self._saved_key is not None:
            os.environ["OPENAI_API_KEY"] = self._saved_key

    def test_keywords_and_defaults(self):
        for cls in (Q.ChunkSimilarity, Q.ChunkQuery):
            with self.subTest(name=cls.__name__):
                cls()
                cls(chunk_size=60, overlap=10, embedding_model=Q.EmbeddingModel.HuggingFace, openai_api_key="")
                self.assertIn("embedding_model: Quillmark.EmbeddingModel = <EmbeddingModel.HuggingFace: 0>",
                              cls.__init__.__doc__)
                self.assertIn("chunk_size: int = 100, overlap: int = 20", cls.__init__.__doc__)
                self.assertIn("openai_api_key: str = ''", cls.__init__.__doc__)
        self.assertIn("max_workers: int = 4", Q.ChunkSimilarity.ProcessDocuments.__doc__)
        self.assertIn("similarity_threshold: float, max_workers: int = 4", Q.ChunkQuery.ProcessDocuments.__doc__)

    def test_overlap_not_smaller_than_size_is_refused(self):
        for cls, size, overlap in [(Q.ChunkQuery, 50, 50), (Q.ChunkSimilarity, 100, 100),
                                   (Q.ChunkSimilarity, 100, 120), (Q.ChunkQuery, 20, 20)]:
            with self.subTest(name="%s(%d, %d)" % (cls.__name__, size, overlap)):
                with self.assertRaises(Q.RagException) as caught:
                    cls(size, overlap)
                self.assertEqual(str(caught.exception), "The overlap value must be smaller than the chunk size.")

    def test_openai_needs_a_key_from_the_argument_or_the_environment(self):
        message = "The OpenAI API key is required to use the 'openai' model."
        for cls in (Q.ChunkSimilarity, Q.ChunkQuery):
            for env in (None, ""):
                with self.subTest(name="%s env=%r" % (cls.__name__, env)):
                    if env is None:
                        os.environ.pop("OPENAI_API_KEY", None)
                    else:
                        os.environ["OPENAI_API_KEY"] = env
                    with self.assertRaises(Q.RagException) as caught:
                        cls(embedding_model=Q.OpenAI)
                    self.assertEqual(str(caught.exception), message)
                    cls(embedding_model=Q.OpenAI, openai_api_key="sk-given")
            os.environ["OPENAI_API_KEY"] = "sk-from-env"
            cls(embedding_model=Q.OpenAI)
            os.environ.pop("OPENAI_API_KEY")

    def test_arguments_that_do_not_convert(self):
        item = Q.LoaderDataStruct("x", ["text"])
        cases = [
            ("int_model_similarity", lambda: Q.ChunkSimilarity(embedding_model=1)),
            ("int_model_query", lambda: Q.ChunkQuery(100, 20, 0)),
            ("query_item_alone", lambda: Q.ChunkQuery().ProcessSingleDocument(item)),
            ("query_no_threshold", lambda: Q.ChunkQuery().ProcessSingleDocument(item, [1.0])),
            ("query_batch_no_threshold", lambda: Q.ChunkQuery().ProcessDocuments([item], "q")),
            ("query_embedding_of_str", lambda: Q.ChunkQuery().ProcessSingleDocument(item, ["a"], 0.5)),
            ("list_for_item", lambda: Q.ChunkSimilarity().ProcessSingleDocument([item])),
        ]
        for name, call in cases:
            with self.subTest(name=name):
                with self.assertRaises(TypeError):
                    call()


class LocalModelTest(unittest.TestCase):
    """Runs in a temporary working directory with the fixture model under models/."""

    def setUp(self):
        place_models(enter_scratch_folder("quillmark-similarity-", self.addCleanup), EMBEDDING_DIR)

    def test_similarity_order_matches_numpy(self):
        item = Q.LoaderDataStruct("notes", SENTENCES)
        for size, overlap in [(40, 10), (25, 0), (60, 30)]:
            with self.subTest(name="%d/%d" % (size, overlap)):
                chunks = Q.SplitText(SENTENCES, overlap, size)
                sums, order = numpy_centrality(Q.EmbeddingHuggingFaceTransformers(chunks))
                got = texts(Q.ChunkSimilarity(size, overlap).ProcessSingleDocument(item))
                self.assertCountEqual(got, chunks)
                got_sums = [sums[chunks.index(t)] for t in got]
                for a, b in zip(got_sums, got_sums[1:]):
                    self.assertGreaterEqual(a + 1e-5, b)
                # Where no two sums are within rounding of each other the orders agree exactly.
                ranked = sorted(sums, reverse=True)
                if all(a - b > 1e-5 for a, b in zip(ranked, ranked[1:])):
                    self.assertEqual(got, [chunks[i] for i in order])

    def test_documents_carry_the_identifier_as_str(self):
        item = Q.LoaderDataStruct("notes", SENTENCES)
        results = [Q.ChunkSimilarity().ProcessSingleDocument(item),
                   Q.ChunkQuery().ProcessSingleDocument(item, Q.EmbeddingHuggingFaceTransformers(["dog"])[0], -2.0)]
        for documents in results:
            self.assertTrue(documents)
            for d in documents:
                self.assertEqual(d.metadata, {"fileIdentifer": "notes"})
                self.assertIs(type(d.metadata["fileIdentifer"]), str)

    def test_defaults_cut_like_the_size_chunker(self):
        item = Q.LoaderDataStruct("notes", SENTENCES)
        by_size = texts(Q.ChunkDefault().ProcessSingleDocument(item))
        self.assertCountEqual(texts(Q.ChunkSimilarity().ProcessSingleDocument(item)), by_size)
        query = Q.EmbeddingHuggingFaceTransformers(["dog"])[0]
        self.assertEqual(texts(Q.ChunkQuery().ProcessSingleDocument(item, query, -2.0)), by_size)

    def test_query_threshold_keeps_exactly_the_chunks_at_or_above_it(self):
        item = Q.LoaderDataStruct("notes", SENTENCES)
        chunks = Q.SplitText(SENTENCES, 10, 40)
        query_text = "the lazy brown dog"
        query = Q.EmbeddingHuggingFaceTransformers([query_text])[0]
        similarity = [cosine(query, v) for v in Q.EmbeddingHuggingFaceTransformers(chunks)]
        thresholds = [-2.0, 2.0] + [s + d for s in similarity for d in (-1e-4, 1e-4)
                                    if all(abs(o - s - d) > 1e-5 for o in similarity)]
        chunker = Q.ChunkQuery(40, 10)
        for threshold in thresholds:
            with self.subTest(name="threshold %.5f" % threshold):
                want = [c for c, s in zip(chunks, similarity) if s >= threshold]
                self.assertEqual(texts(chunker.ProcessSingleDocument(item, query, threshold)), want)
                self.assertEqual(texts(chunker.ProcessDocuments([item], query_text, threshold, 1)), want)

    def test_batches_keep_each_record_together(self):
        items = [Q.LoaderDataStruct("doc-%d" % i, SENTENCES[i:]) for i in range(len(SENTENCES))]
        similarity = Q.ChunkSimilarity(30, 5)
        self.assertEqual([(d.metadata["fileIdentifer"], d.page_content) for d in similarity.ProcessDocuments(items, 1)],
                         [(d.metadata["fileIdentifer"], d.page_content)
                          for item in items for d in similarity.ProcessSingleDocument(item)])
        grouped = similarity.ProcessDocuments(items)
        ids = [d.metadata["fileIdentifer"] for d in grouped]
        self.assertEqual(len(set(ids)), sum(1 for a, b in zip([None] + ids, ids) if a != b))
        self.assertEqual(similarity.ProcessDocuments([]), [])
        query = Q.ChunkQuery(30, 5)
        self.assertEqual(query.ProcessDocuments([], "dog", 0.5), [])

    def test_orderly_failures(self):
        item = Q.LoaderDataStruct("notes", SENTENCES)
        with self.assertRaisesRegex(Q.RagException, "the query embedding has 3 values, the chunk embedding 32"):
            Q.ChunkQuery().ProcessSingleDocument(item, [1.0, 0.0, 0.0], 0.0)
        empty = Q.LoaderDataStruct("empty", [])
        self.assertEqual(Q.ChunkSimilarity().ProcessSingleDocument(empty), [])
        self.assertEqual(Q.ChunkQuery().ProcessSingleDocument(empty, [1.0], 0.0), [])
        self.assertEqual(Q.ChunkQuery().ProcessSingleDocument(item, [0.0] * 32, -2.0), [])
        shutil.rmtree("models")
        for call in (lambda: Q.ChunkSimilarity().ProcessDocuments([item, empty]),
                     lambda: Q.ChunkQuery().ProcessDocuments([], "query", 0.5)):
            with self.assertRaises(Exception):
                call()


class OpenAITest(unittest.TestCase):
    def setUp(self):
        SERVER.Reset()

    def inputs(self):
        return [json.loads(r["body"])["input"] for r in SERVER.Requests()]

    def test_similarity_orders_the_service_vectors(self):
        item = Q.LoaderDataStruct("notes", ["abc", "hello there", "x" * 30])
        chunks = Q.SplitText(item.textContent, 4, 12)
        got = texts(Q.ChunkSimilarity(12, 4, Q.OpenAI, OPENAI_KEY).ProcessSingleDocument(item))
        self.assertEqual(self.inputs(), chunks)
        vectors = [VectorFor(c) for c in chunks]
        total = [sum(col) for col in zip(*vectors)]
        sums = [sum(a * b for a, b in zip(v, total)) for v in vectors]
        want = [chunks[i] for i in sorted(range(len(chunks)), key=lambda i: -sums[i])]
        self.assertEqual(got, want)

    def test_query_is_embedded_once_per_batch(self):
        items = [Q.LoaderDataStruct("doc-%d" % i, ["the fox, 42 dogs; AB cd! " * (i + 1)]) for i in range(3)]
        chunks = {item.fileIdentifer: Q.SplitText(item.textContent, 5, 20) for item in items}
        query = "beta gamma"
        similarity = {c: cosine(VectorFor(query), VectorFor(c)) for cs in chunks.values() for c in cs}
        # The middle of the widest gap between similarities keeps some chunks and drops others.
        ranked = sorted(set(similarity.values()))
        gap, threshold = max((b - a, (a + b) / 2) for a, b in zip(ranked, ranked[1:]))
        self.assertGreater(gap, 1e-3)

        kept = Q.ChunkQuery(20, 5, Q.OpenAI, OPENAI_KEY).ProcessDocuments(items, query, threshold, 2)
        sent = self.inputs()
        self.assertEqual(sent[0], query)
        self.assertCountEqual(sent[1:], [c for cs in chunks.values() for c in cs])
        want = {name: [c for c in cs if similarity[c] >= threshold] for name, cs in chunks.items()}
        got = {name: [d.page_content for d in kept if d.metadata["fileIdentifer"] == name] for name in chunks}
        self.assertEqual(got, want)

    def test_answer_without_embedding_fails_the_call(self):
        SERVER.Script({"kind": "embed"}, {"kind": "json", "value": {"data": []}})
        item = Q.LoaderDataStruct("notes", ["a" * 50])
        with self.assertRaises(Q.RagException):
            Q.ChunkSimilarity(20, 5, Q.OpenAI, OPENAI_KEY).ProcessSingleDocument(item)
        SERVER.Script({"kind": "json", "value": {"data": []}})
        with self.assertRaises(Q.RagException):
            Q.ChunkQuery(20, 5, Q.OpenAI, OPENAI_KEY).ProcessDocuments([item], "query", 0.5)


if __name__ == "__main__":
    unittest.main()
