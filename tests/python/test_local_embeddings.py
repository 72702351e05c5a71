"""The local sentence-embedding functions and toTensor as Python sees them."""
import json
import math
import os
import shutil
import tempfile
import unittest

import quillmark_test_support
import Quillmark as q

FIXTURES = os.path.join(quillmark_test_support.SOURCE_DIR, "tests", "fixtures", "local_embeddings")
MODEL = "sentence-transformers/all-MiniLM-L6-v2"


def expected_cases():
    with open(os.path.join(FIXTURES, "expected_embeddings.json"), encoding="utf-8") as f:
        return json.load(f)["cases"]


class LocalEmbeddingTest(unittest.TestCase):
    """Each test runs in a temporary working directory holding the fixture model under models/."""

    def setUp(self):
        self.previous = os.getcwd()
        self.root = tempfile.mkdtemp(prefix="quillmark-embeddings-")
        self.install(MODEL)
        os.chdir(self.root)

    def tearDown(self):
        os.chdir(self.previous)
        shutil.rmtree(self.root)

    def install(self, name, files=("model.onnx", "tokenizer.json")):
        target = os.path.join(self.root, "models", name)
        os.makedirs(target)
        for file in files:
            shutil.copy(os.path.join(FIXTURES, file), target)
        return target

    def assertVectorsClose(self, got, want):
        self.assertEqual(len(got), len(want))
        for a, b in zip(got, want):
            self.assertAlmostEqual(a, b, delta=1e-5)

    def test_embeddings_match_numpy_in_input_order(self):
        cases = expected_cases()
        texts = [c["text"] for c in cases]
        for name, vectors in [
            ("hugging_face", q.EmbeddingHuggingFaceTransformers(chunks=texts)),
            ("default_batch", q.EmbeddingModelBatch(texts, MODEL)),
            ("batch_of_5", q.EmbeddingModelBatch(chunks=texts, model=MODEL, batch_size=5)),
        ]:
            with self.subTest(name=name):
                self.assertEqual(len(vectors), len(cases))
                for vector, case in zip(vectors, cases):
                    self.assertVectorsClose(vector, case["embedding"])
                    self.assertAlmostEqual(math.sqrt(sum(v * v for v in vector)), 1.0, delta=1e-5)
        self.assertEqual(q.EmbeddingModelBatch([], MODEL), [])

    def test_failures(self):
        self.install("no-tokenizer", files=("model.onnx",))
        cases = [
            ("missing_model", lambda: q.EmbeddingModelBatch(["x"], "absent"), RuntimeError),
            ("missing_model_empty_list", lambda: q.EmbeddingModelBatch([], "absent"), RuntimeError),
            ("missing_tokenizer", lambda: q.EmbeddingModelBatch(["x"], "no-tokenizer"), q.RagException),
            ("zero_batch", lambda: q.EmbeddingModelBatch(["x"], MODEL, 0), q.RagException),
            ("negative_batch", lambda: q.EmbeddingModelBatch(["x"], MODEL, -4), q.RagException),
            ("nul_in_name", lambda: q.EmbeddingModelBatch(["x"], MODEL + "/model.onnx\0"), q.RagException),
            ("not_str", lambda: q.EmbeddingModelBatch([1], MODEL), TypeError),
        ]
        for name, call, error in cases:
            with self.subTest(name=name):
                with self.assertRaises(error):
                    call()

    def test_missing_tokenizer_is_named_in_the_one_report(self):
        self.install("no-tokenizer", files=("model.onnx",))
        report = {}
        with quillmark_test_support.captured_fds(report), self.assertRaises(q.RagException) as caught:
            q.EmbeddingModelBatch(["x"], "no-tokenizer")
        self.assertEqual(str(caught.exception), "EmbeddingModelBatch 'models/no-tokenizer/tokenizer.json': "
                                                "cannot read the file: No such file or directory")
        self.assertEqual(report["err"], "")

    def test_tokenizer_not_utf8_is_named_in_a_readable_message(self):
        target = self.install("latin1")
        with open(os.path.join(target, "tokenizer.json"), "wb") as out:
            out.write(b'{"model": {"type": "WordPiece", "unk_token": "caf\xe9"}}')
        with self.assertRaises(q.RagException) as caught:
            q.EmbeddingModelBatch(["x"], "latin1")
        message = str(caught.exception)
        self.assertTrue(message.startswith("EmbeddingModelBatch 'models/latin1/tokenizer.json': "), message)
        self.assertIn("ill-formed UTF-8 byte", message)
        self.assertIn("caf\\xE9", message)


class PoolingTest(unittest.TestCase):
    def test_mean_pooling(self):
        self.assertEqual(q.MeanPooling([1, 2, 3, 4, 5, 6], [1, 1, 0], 2), [2.0, 3.0])
        self.assertEqual(q.MeanPooling(token_embeddings=[1, 2, 3, 4, 5, 6], attention_mask=[0, 0, 0],
                                       embedding_size=2), [0.0, 0.0])
        self.assertEqual(q.MeanPooling([1, 2, 3, 4, 5, 6, 7], [1, 1], 3), [2.5, 3.5, 4.5])
        with self.assertRaises(TypeError):
            q.MeanPooling([1.0], [1], -1)

    def test_normalize_returns_scaled_copy(self):
        values = [3.0, 4.0]
        self.assertVectorsEqual(q.NormalizeEmbeddings(embeddings=values), [0.6, 0.8])
        self.assertEqual(values, [3.0, 4.0])
        self.assertEqual(q.NormalizeEmbeddings([]), [])
        self.assertTrue(all(math.isnan(v) for v in q.NormalizeEmbeddings([0.0, 0.0])))

    def assertVectorsEqual(self, got, want):
        self.assertEqual(len(got), len(want))
        for a, b in zip(got, want):
            self.assertAlmostEqual(a, b, places=6)


class ToTensorTest(unittest.TestCase):
    def test_tensor_without_pytorch(self):
        t = q.toTensor(vect=[[1.0, 2.0], [3.0, 4.0, 9.0], [5.5, 6.0]])
        self.assertIsInstance(t, q.Tensor)
        self.assertEqual(t.shape, (3, 2))
        self.assertEqual(len(t), 3)
        self.assertEqual(t.dtype, "float32")
        self.assertEqual(t.tolist(), [[1.0, 2.0], [3.0, 4.0], [5.5, 6.0]])
        self.assertEqual(repr(t), "Tensor(shape=(3, 2), dtype=float32)")
        view = memoryview(t)
        self.assertEqual((view.format, view.shape, view.ndim), ("f", (3, 2), 2))
        self.assertEqual(view.tolist(), [[1.0, 2.0], [3.0, 4.0], [5.5, 6.0]])

    def test_edge_lists(self):
        self.assertEqual(q.toTensor([]).shape, (0, 0))
        with self.assertRaises(q.RagException):
            q.toTensor([[1.0, 2.0], [3.0]])


if __name__ == "__main__":
    unittest.main()
