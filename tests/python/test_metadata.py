"""Python surface of metadata extraction: documents, extractors, trampolines."""
import json
import os
import threading
import unittest

import quillmark_test_support
import Quillmark as Q
from quillmark_test_support import NER_DIR, NER_FIXTURES, enter_scratch_folder, place_models

FIVE_PIECES = ["12/31/2024", "42", "New York", "hello world", "2024-01-31"]
FIVE_PAIRS = [("12/31/2024", "Date"), ("42", "Number"), ("New York", "ProperName"), ("2024-01-31", "Date")]


def numbered_docs(count):
    return [Q.Document([str(i)]) for i in range(count)]


def first_pieces(docs):
    return [doc.pageContent[0] for doc in docs]


class DocumentTest(unittest.TestCase):
    def test_construction_and_fields(self):
        self.assertEqual(Q.Document(["a"]).metadata, [])
        doc = Q.Document(["a"], [("k", "v")])
        self.assertEqual((doc.pageContent, doc.metadata), (["a"], [("k", "v")]))
        for name, args in [("no_args", ()), ("pair_of_three", (["a"], [("k", "v", "w")])), ("not_str", ([1],))]:
            with self.subTest(name=name), self.assertRaises(TypeError):
                Q.Document(*args)
        with self.assertRaises(TypeError):
            Q.Document(["a"]).metadata = [("k", 1)]

    def test_fields_are_copies_until_assigned(self):
        doc = Q.Document(["a"])
        doc.pageContent.append("b")
        doc.metadata.append(("k", "v"))
        self.assertEqual((doc.pageContent, doc.metadata), (["a"], []))
        doc.pageContent = ["x", "y"]
        doc.metadata = [("k", "v")]
        self.assertEqual((doc.pageContent, doc.metadata), (["x", "y"], [("k", "v")]))

    def test_string_repr_lists_metadata(self):
        self.assertEqual(Q.Document(["a"]).StringRepr(), "")
        self.assertEqual(Q.Document(["a"], [("John", "B-PER"), ("42", "Number")]).StringRepr(),
                         "Metadata: B-PER To Chunk: John\nMetadata: Number To Chunk: 42\n")

    def test_queue_of_documents(self):
        queue = Q.ThreadSafeQueueDocument([Q.Document(["a"]), Q.Document(["b"])])
        copy = Q.ThreadSafeQueueDocument(queue)
        queue.push(Q.Document(["c"]))
        self.assertEqual((queue.size(), copy.size()), (3, 2))
        self.assertEqual(queue.pop().pageContent, ["a"])
        copy.clear()
        self.assertIsNone(copy.pop())

    def test_docstrings(self):
        self.assertIn("Campo que armazena o conteúdo do documento em forma de vetor de strings.",
                      Q.Document.pageContent.__doc__)
        self.assertIn("Construtor padrão para a classe MetadataExtractor.", Q.MetadataExtractor.__init__.__doc__)
        self.assertIn("\n            Retorna uma string de representação que lista cada metadado contido no documento.\n",
                      Q.Document.StringRepr.__doc__)


class HierarchyAndPureOperationsTest(unittest.TestCase):
    def test_python_class_chains(self):
        regex = Q.MetadataRegexExtractor()
        self.assertIsInstance(regex, Q.IMetadataRegexExtractor)
        self.assertIsInstance(regex, Q.IMetadataExtractor)
        self.assertNotIsInstance(regex, Q.MetadataExtractor)
        self.assertTrue(issubclass(Q.MetadataHFExtractor, Q.IMetadataHFExtractor))
        self.assertTrue(issubclass(Q.IMetadataHFExtractor, Q.MetadataExtractor))
        self.assertIsNone(Q.IMetadataExtractor.__doc__)
        self.assertIsNone(Q.MetadataRegexExtractor.__doc__)

    def test_pure_operations_raise_with_qualified_name(self):
        doc = Q.Document(["a"])
        cases = [
            (Q.IMetadataExtractor, "ProcessDocument", (doc,), "MetadataExtractor::IMetadataExtractor"),
            (Q.IMetadataExtractor, "ProcessDocuments", ([doc], 1), "MetadataExtractor::IMetadataExtractor"),
            (Q.MetadataExtractor, "ProcessDocument", (doc,), "::MetadataExtractor::MetadataExtractor"),
            (Q.IMetadataRegexExtractor, "AddPattern", ("n", "p"), "MetadataRegexExtractor::IMetadataRegexExtractor"),
            (Q.IMetadataRegexExtractor, "ProcessDocument", (doc,), "MetadataRegexExtractor::IMetadataRegexExtractor"),
            (Q.IMetadataRegexExtractor, "ProcessDocuments", ([doc], 2),
             "MetadataRegexExtractor::IMetadataRegexExtractor"),
            (Q.IMetadataHFExtractor, "InitializeNERModel", (), "MetadataHFExtractor::IMetadataHFExtractor"),
            (Q.IMetadataHFExtractor, "ExtractMetadata", (["a"],), "MetadataHFExtractor::IMetadataHFExtractor"),
            (Q.IMetadataHFExtractor, "ProcessDocument", (doc,), "MetadataHFExtractor::IMetadataHFExtractor"),
        ]
        for cls, method, args, qualifier in cases:
            with self.subTest(name=cls.__name__ + "." + method):
                with self.assertRaises(RuntimeError) as caught:
                    getattr(cls(), method)(*args)
                self.assertEqual(str(caught.exception),
                                 'Tried to call pure virtual function "%s::%s"' % (qualifier, method))

    def test_regex_subclass_must_bring_process_documents(self):
        class Partial(Q.IMetadataRegexExtractor):
            def AddPattern(self, name, pattern):
                pass

            def ProcessDocument(self, doc):
                return doc

        with self.assertRaisesRegex(RuntimeError, '"MetadataRegexExtractor::IMetadataRegexExtractor::ProcessDocuments"'):
            Partial().ProcessDocuments([Q.Document(["a"])], 2)

    def test_fallback_process_documents_of_metadata_extractor_subclass(self):
        # Explicit base call from the override reaches the native pool, whose
        # workers come back to the Python ProcessDocument.
        class Tagger(Q.MetadataExtractor):
            def ProcessDocument(self, doc):
                return Q.Document(doc.pageContent, [("tag", doc.pageContent[0])])

            def ProcessDocuments(self, docs, maxWorkers):
                return Q.MetadataExtractor.ProcessDocuments(self, docs, maxWorkers)

        out = Tagger().ProcessDocuments(numbered_docs(3), 1)
        self.assertEqual([doc.metadata for doc in out], [[("tag", "0")], [("tag", "1")], [("tag", "2")]])


class PythonWorkersTest(unittest.TestCase):
    """Native workers calling a Python ProcessDocument must get the GIL."""

    def make_tagger(self, base, fail_on=None, bad_result_on=None):
        state = {"in_progress": 0, "max": 0, "calls": 0}
        lock = threading.Lock()

        class Tagger(base):
            def ProcessDocument(self, doc):
                with lock:
                    state["in_progress"] += 1
                    state["max"] = max(state["max"], state["in_progress"])
                try:
                    piece = doc.pageContent[0]
                    if piece == fail_on:
                        raise ValueError("bad document " + piece)
                    if piece == bad_result_on:
                        return None
                    state["calls"] += 1
                    return Q.Document(doc.pageContent, doc.metadata + [("worker", threading.current_thread().name)])
                finally:
                    with lock:
                        state["in_progress"] -= 1

        return Tagger(), state

    def test_python_process_document_runs_on_workers(self):
        for base in (Q.MetadataExtractor, Q.IMetadataHFExtractor):
            for count, workers in [(0, 4), (5, 2), (1, 8), (30, 4)]:
                with self.subTest(name="%s_%d_on_%d" % (base.__name__, count, workers)):
                    tagger, state = self.make_tagger(base)
                    docs = numbered_docs(count)
                    out = tagger.ProcessDocuments(docs, workers)
                    self.assertEqual(sorted(first_pieces(out)), sorted(first_pieces(docs)))
                    self.assertTrue(all(len(doc.metadata) == 1 for doc in out))
                    self.assertEqual(first_pieces(docs), [str(i) for i in range(count)])
                    self.assertEqual(state["calls"], count)
                    self.assertLessEqual(state["max"], 1)
        tagger, _ = self.make_tagger(Q.MetadataExtractor)
        self.assertEqual(first_pieces(tagger.ProcessDocuments(numbered_docs(6), 1)), [str(i) for i in range(6)])
        self.assertEqual(len(tagger.ProcessDocuments(numbered_docs(3))), 3)

    def test_failures_in_workers_reach_caller(self):
        tagger, state = self.make_tagger(Q.MetadataExtractor, fail_on="3")
        with self.assertRaisesRegex(ValueError, "bad document 3"):
            tagger.ProcessDocuments(numbered_docs(8), 3)
        self.assertEqual(state["calls"], 7)
        tagger, _ = self.make_tagger(Q.IMetadataHFExtractor, bad_result_on="1")
        with self.assertRaises(RuntimeError):
            tagger.ProcessDocuments(numbered_docs(4), 2)
        for workers in (0, -3):
            with self.subTest(name="workers_%d" % workers), self.assertRaises(Q.RagException):
                tagger.ProcessDocuments(numbered_docs(2), workers)

    def test_override_calling_back_into_extractors(self):
        regex = Q.MetadataRegexExtractor()

        class Nested(Q.MetadataExtractor):
            def ProcessDocument(self, doc):
                if doc.pageContent[0] == "outer":
                    regex.AddPattern("Word", "[a-z]+")
                    inner = self.ProcessDocuments([Q.Document(["inner"])], 2)
                    return Q.Document(doc.pageContent, inner[0].metadata)
                return regex.ProcessDocuments([doc], 1)[0]

        out = Nested().ProcessDocuments([Q.Document(["outer"])], 2)
        self.assertEqual(out[0].metadata, [("inner", "Word")])


class MetadataRegexExtractorTest(unittest.TestCase):
    def test_built_in_patterns(self):
        doc = Q.Document(FIVE_PIECES, [("source", "notes")])
        out = Q.MetadataRegexExtractor().ProcessDocument(doc)
        self.assertEqual(out.metadata, [("source", "notes")] + FIVE_PAIRS)
        self.assertEqual(out.pageContent, FIVE_PIECES)
        self.assertEqual(doc.metadata, [("source", "notes")])

    def test_add_pattern(self):
        regex = Q.MetadataRegexExtractor()
        regex.AddPattern("Zip", r"\d{5}")
        regex.AddPattern(name="Date", pattern=r"\d+")
        self.assertEqual(regex.ProcessDocument(Q.Document(["12345", "42"])).metadata,
                         [("12345", "Date"), ("12345", "Number"), ("12345", "Zip"), ("42", "Date"), ("42", "Number")])
        with self.assertRaisesRegex(Q.RagException, "AddPattern 'Bad': invalid pattern '\\('"):
            regex.AddPattern("Bad", "(")
        self.assertEqual(regex.ProcessDocument(Q.Document(["("])).metadata, [])

    def test_process_documents_arguments(self):
        regex = Q.MetadataRegexExtractor()
        docs = [Q.Document(["42"]), Q.Document(["Ana"])]
        out = regex.ProcessDocuments(docs, 1)
        self.assertEqual([doc.metadata for doc in out], [[("42", "Number")], [("Ana", "ProperName")]])
        self.assertEqual([doc.metadata for doc in docs], [[], []])
        for name, call in [("missing", lambda: regex.ProcessDocuments(docs)),
                           ("float", lambda: regex.ProcessDocuments(docs, 2.0)),
                           ("embedding_document", lambda: regex.ProcessDocument(["42"]))]:
            with self.subTest(name=name), self.assertRaises(TypeError):
                call()
        # Refused before any worker thread starts: 100000 would start as many.
        for workers in (0, -1, 1025, 100000):
            with self.subTest(workers=workers), self.assertRaisesRegex(
                    Q.RagException, f"^ProcessDocuments: maxWorkers must be between 1 and 1024, got {workers}$"):
                regex.ProcessDocuments(docs, workers)
        self.assertEqual(len(regex.ProcessDocuments(docs, 1024)), 2)

    def test_add_pattern_from_other_thread_never_splits_a_call(self):
        # ProcessDocuments runs without the GIL; a concurrent AddPattern must
        # wait for the whole call, so a result is labelled by one pattern set.
        regex = Q.MetadataRegexExtractor()
        docs = [Q.Document(["abc"]) for _ in range(60)]
        started = threading.Event()
        results = []

        def process():
            started.set()
            results.append(regex.ProcessDocuments(docs, 3))

        worker = threading.Thread(target=process)
        worker.start()
        started.wait()
        regex.AddPattern("Word", "[a-z]+")
        worker.join()
        labelled = [doc.metadata == [("abc", "Word")] for doc in results[0]]
        self.assertIn(labelled, ([True] * 60, [False] * 60))
        self.assertEqual(regex.ProcessDocument(docs[0]).metadata, [("abc", "Word")])


class MetadataHFExtractorTest(unittest.TestCase):
    """Runs in a scratch working folder holding the fixture model."""

    @classmethod
    def setUpClass(cls):
        cls.work_dir = enter_scratch_folder("quillmark-ner-py-", cls.addClassCleanup)
        with open(os.path.join(NER_FIXTURES, "expected.json"), encoding="utf-8") as expected:
            cls.cases = json.load(expected)["cases"]

    def setUp(self):
        # Per test: some rewrite label_map.json or remove the tokenizer.
        place_models(self.work_dir, NER_DIR)

    @staticmethod
    def set_label_map(text):
        with open(os.path.join(NER_DIR, "label_map.json"), "w", encoding="utf-8") as out:
            out.write(text)

    def loaded(self):
        extractor = Q.MetadataHFExtractor()
        extractor.InitializeNERModel()
        return extractor

    def test_extract_metadata_matches_numpy_reference(self):
        extractor = self.loaded()
        for case in self.cases:
            with self.subTest(name=" ".join(case["text"])):
                self.assertEqual(extractor.ExtractMetadata(case["text"]), [tuple(pair) for pair in case["pairs"]])

    def test_documents(self):
        extractor = self.loaded()
        case = self.cases[1]
        doc = Q.Document(case["text"], [("old", "pair")])
        self.assertEqual(extractor.ProcessDocument(doc).metadata, [tuple(pair) for pair in case["pairs"]])
        self.assertEqual(doc.metadata, [("old", "pair")])
        out = extractor.ProcessDocuments([Q.Document(c["text"]) for c in self.cases])
        self.assertEqual(sorted(str(d.metadata) for d in out),
                         sorted(str([tuple(pair) for pair in c["pairs"]]) for c in self.cases))

    def test_orderly_failures(self):
        fresh = Q.MetadataHFExtractor()
        for name, call in [("extract", lambda: fresh.ExtractMetadata(["John"])),
                           ("process", lambda: fresh.ProcessDocuments([Q.Document(["John"])], 2))]:
            with self.subTest(name=name), self.assertRaisesRegex(Q.RagException, "InitializeNERModel"):
                call()
        self.set_label_map('{"0": "O", "1": "B-PER"}')
        with self.assertRaisesRegex(Q.RagException, "'logits' must be float"):
            self.loaded().ExtractMetadata(["John"])
        self.set_label_map('{"0": 1}')
        with self.assertRaises(RuntimeError):
            fresh.InitializeNERModel()
        with self.assertRaises(Q.RagException):
            fresh.ExtractMetadata(["John"])

    def test_missing_tokenizer_is_named_in_the_one_report(self):
        loaded = self.loaded()
        path = NER_DIR + "/tokenizer/tokenizer.json"
        os.remove(path)
        report = {}
        with quillmark_test_support.captured_fds(report), self.assertRaises(Q.RagException) as caught:
            loaded.InitializeNERModel()
        self.assertEqual(str(caught.exception),
                         f"InitializeNERModel '{path}': cannot read the file: No such file or directory")
        self.assertEqual(report["err"], "")
        # The model loaded before stays in use.
        self.assertEqual(loaded.ExtractMetadata(self.cases[0]["text"]),
                         [tuple(pair) for pair in self.cases[0]["pairs"]])

    def test_initialize_from_other_thread_never_splits_a_call(self):
        extractor = self.loaded()
        docs = [Q.Document(["John"]) for _ in range(40)]
        started = threading.Event()
        results = []

        def process():
            started.set()
            results.append(extractor.ProcessDocuments(docs, 2))

        worker = threading.Thread(target=process)
        worker.start()
        started.wait()
        self.set_label_map('{"3": "PERSON"}')
        extractor.InitializeNERModel()
        worker.join()
        labels = {doc.metadata[1][1] for doc in results[0]}
        self.assertIn(labels, ({"B-PER"}, {"PERSON"}))
        self.assertEqual(extractor.ExtractMetadata(["John"])[1], ("John", "PERSON"))


if __name__ == "__main__":
    unittest.main()
