"""Python surface of the loaders: the interface and base classes with their
trampolines, and the text loader over files written to a temporary folder."""
import os
import tempfile
import unittest

from quillmark_test_support import captured_fds
import Quillmark as Q

Request = Q.DataExtractRequestStruct


def pure_text(qualified):
    return 'Tried to call pure virtual function "%s"' % qualified


class TextLoaderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.write("docs/notes.txt", "Olá mundo\n\n  ação e reação  \nfim\n")
        self.write("docs/sub/more.txt", "mundo mundo\n")
        self.write("docs/skip.md", "mundo\n")

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, relative, text):
        path = os.path.join(self.root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def load(self, paths, workers):
        out = {}
        with captured_fds(out):
            loader = Q.TXTLoader([Request(p) for p in paths], workers)
            loader.GetTextContent("")
        return loader, out

    def test_loads_a_folder_with_and_without_workers(self):
        for workers in (0, 1, 4):
            with self.subTest(workers=workers):
                loader, out = self.load([os.path.join(self.root, "docs")], workers)
                record = loader.GetTextContent(pdfFileName="notes")
                self.assertEqual(record.fileIdentifer, "notes")
                self.assertEqual(record.textContent, ["Olá mundo", "  ação e reação  ", "fim"])
                self.assertIsNone(loader.GetTextContent("skip"))
                self.assertEqual(out["out"].count("IsRegularFile: "), 2)
                self.assertTrue(loader.KeywordExists(pdfFileName="more", keyword="mundo"))
                self.assertFalse(loader.KeywordExists("notes", "Mundo"))

    def test_keyword_positions_are_entry_and_byte_offset(self):
        loader, _ = self.load([os.path.join(self.root, "docs")], 2)
        hits = loader.GetKeywordOccurences(keyword="mundo")
        self.assertEqual(hits.totalOccurences, 3)
        self.assertEqual(sorted(hits.keywordDataPerFile), ["more", "notes"])
        # "Olá " is 5 bytes: the offset counts bytes, not characters.
        self.assertEqual(hits.keywordDataPerFile["notes"].position, [(0, 5)])
        self.assertEqual(hits.keywordDataPerFile["more"].position, [(0, 0), (0, 6)])
        self.assertEqual(loader.GetKeywordOccurences("ação").keywordDataPerFile["notes"].position, [(1, 2), (1, 13)])

    def test_insert_after_construction_adds_records(self):
        loader = Q.TXTLoader(numThreads=2)
        out = {}
        with captured_fds(out):
            loader.InsertDataToExtract(dataPaths=[Request(os.path.join(self.root, "docs", "notes.txt"))])
            self.assertIsNotNone(loader.GetTextContent("notes"))
        self.assertIsNone(loader.GetTextContent("more"))

    def test_argument_names_and_counts(self):
        loader = Q.TXTLoader()
        cases = [
            ("reader_keyword_is_pdfFileName", lambda: loader.GetTextContent(fileIdentifier="x")),
            ("negative_workers", lambda: Q.TXTLoader([], -1)),
            ("workers_above_32_bits", lambda: Q.TXTLoader([], 2 ** 32)),
            ("float_workers", lambda: Q.TXTLoader([], 1.0)),
            ("not_a_request", lambda: Q.TXTLoader(["docs"])),
            ("base_without_count", lambda: Q.BaseDataLoader()),
            ("base_negative_count", lambda: Q.BaseDataLoader(-1)),
        ]
        for name, call in cases:
            with self.subTest(name=name):
                self.assertRaises(TypeError, call)

    def test_worker_counts_beyond_the_bound_raise_rag_exception(self):
        for build in (lambda: Q.TXTLoader([], 1025), lambda: Q.BaseDataLoader(3000000000)):
            with self.assertRaisesRegex(Q.RagException, "worker count [0-9]+ is outside 0..1024"):
                build()

    def test_unreadable_file_raises_inline_and_is_reported_on_a_worker(self):
        # /proc/self/mem is a regular file whose first bytes cannot be read.
        bad = os.path.join(self.root, "bad", "mem.txt")
        os.makedirs(os.path.dirname(bad))
        os.symlink("/proc/self/mem", bad)
        good = os.path.join(self.root, "docs", "notes.txt")
        out = {}
        with captured_fds(out):
            with self.assertRaises(Q.RagException):
                Q.TXTLoader([Request(good), Request(bad)])
            loader = Q.TXTLoader([Request(bad), Request(good)], 1)
            self.assertIsNotNone(loader.GetTextContent("notes"))
            self.assertIsNone(loader.GetTextContent("mem"))
            del loader
        self.assertGreaterEqual(out["err"].count("\n"), 3)

    def test_path_holding_nul_is_refused_like_an_unreadable_file(self):
        notes = os.path.join(self.root, "docs", "notes.txt")
        more = os.path.join(self.root, "docs", "sub", "more.txt")
        # Cut at the NUL byte each names notes.txt or its folder; read whole,
        # the first would load notes.txt under the name "x".
        for name, path in (("file_then_escape", notes + "\x00../x.txt"),
                           ("folder_then_tail", os.path.join(self.root, "docs") + "\x00zzz")):
            want = "File path holds a NUL byte: " + path.replace("\x00", "\\x00")
            with self.subTest(name=name, workers=0):
                loader = Q.TXTLoader()
                out = {}
                with captured_fds(out), self.assertRaises(Q.RagException) as caught:
                    loader.InsertDataToExtract([Request(path), Request(more)])
                self.assertEqual(str(caught.exception), want)
                self.assertIn(want + "\n", out["err"])
                with captured_fds(out), self.assertRaises(Q.RagException):
                    Q.TXTLoader([Request(path)])
                for stem in ("x", "notes", "more"):
                    self.assertIsNone(loader.GetTextContent(stem))
            with self.subTest(name=name, workers=2):
                with captured_fds(out):
                    loader = Q.TXTLoader([Request(path), Request(more)], 2)
                    self.assertIsNotNone(loader.GetTextContent("more"))
                self.assertIn(want + "\n", out["err"])
                self.assertNotIn("IsRegularFile: " + notes, out["out"])
                self.assertIsNone(loader.GetTextContent("x"))
                self.assertIsNone(loader.GetTextContent("notes"))


class TrampolineTest(unittest.TestCase):
    def test_interface_operations_are_pure(self):
        loader = Q.IBaseDataLoader()
        calls = [
            ("InsertDataToExtract", lambda: loader.InsertDataToExtract([])),
            ("GetTextContent", lambda: loader.GetTextContent(fileIdentifier="a")),
            ("KeywordExists", lambda: loader.KeywordExists(fileName="a", keyword="b")),
            ("GetKeywordOccurences", lambda: loader.GetKeywordOccurences("a")),
        ]
        for name, call in calls:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), pure_text("IBaseDataLoader::" + name))

    def test_base_without_override_raises_and_reads_nothing(self):
        loader = Q.BaseDataLoader(2)
        with self.assertRaises(RuntimeError) as caught:
            loader.InsertDataToExtract([])
        self.assertEqual(str(caught.exception), pure_text("BaseDataLoader::InsertDataToExtract"))
        self.assertIsNone(loader.GetTextContent(pdfFileName="x"))
        self.assertFalse(loader.KeywordExists("x", ""))
        self.assertEqual(loader.GetKeywordOccurences("x").totalOccurences, 0)

    def test_python_subclass_overrides_insert(self):
        class Recording(Q.BaseDataLoader):
            def __init__(self):
                super().__init__(0)
                self.seen = []

            def InsertDataToExtract(self, dataPaths):
                self.seen.extend(r.targetIdentifier for r in dataPaths)

        loader = Recording()
        # Called directly and through the base class's binding, which reaches
        # the override through the trampoline.
        loader.InsertDataToExtract([Request("a")])
        Q.BaseDataLoader.InsertDataToExtract(loader, [Request("b")])
        Q.IBaseDataLoader.InsertDataToExtract(loader, [Request("c", 3)])
        self.assertEqual(loader.seen, ["a", "b", "c"])
        self.assertIsNone(loader.GetTextContent("a"))

    def test_python_override_calling_the_base_reaches_the_pure_operation(self):
        class Forwarding(Q.BaseDataLoader):
            def __init__(self):
                super().__init__(1)

            def InsertDataToExtract(self, dataPaths):
                Q.BaseDataLoader.InsertDataToExtract(self, dataPaths)

        with self.assertRaises(RuntimeError) as caught:
            Forwarding().InsertDataToExtract([])
        self.assertEqual(str(caught.exception), pure_text("BaseDataLoader::InsertDataToExtract"))

    def test_interface_subclass_supplies_results(self):
        class Partial(Q.IBaseDataLoader):
            def InsertDataToExtract(self, dataPaths):
                self.count = len(dataPaths)

            def GetTextContent(self, fileIdentifier):
                return Q.LoaderDataStruct(fileIdentifier, ["x"]) if fileIdentifier == "a" else None

            def GetKeywordOccurences(self, keyword):
                return "not a record"

        loader = Partial()
        Q.IBaseDataLoader.InsertDataToExtract(loader, [Request("p"), Request("q")])
        self.assertEqual(loader.count, 2)
        self.assertEqual(Q.IBaseDataLoader.GetTextContent(loader, "a").textContent, ["x"])
        self.assertIsNone(Q.IBaseDataLoader.GetTextContent(loader, "b"))
        with self.assertRaises(RuntimeError) as caught:
            loader.KeywordExists("a", "b")
        self.assertEqual(str(caught.exception), pure_text("IBaseDataLoader::KeywordExists"))
        # A result that does not convert to the native type.
        with self.assertRaises(RuntimeError):
            Q.IBaseDataLoader.GetKeywordOccurences(loader, "k")

    def test_subclass_must_call_the_base_constructor(self):
        class Forgetful(Q.BaseDataLoader):
            def __init__(self):
                pass

        with self.assertRaisesRegex(TypeError, r"__init__\(\) must be called when overriding __init__"):
            Forgetful()

    def test_concrete_loaders_derive_from_the_base(self):
        self.assertTrue(issubclass(Q.TXTLoader, Q.BaseDataLoader))
        self.assertTrue(issubclass(Q.BaseDataLoader, Q.IBaseDataLoader))
        self.assertIsInstance(Q.TXTLoader(), Q.IBaseDataLoader)


if __name__ == "__main__":
    unittest.main()
