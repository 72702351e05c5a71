"""The module entry, the string utilities, the records and the queues as Python sees them."""
import os
import subprocess
import sys
import tempfile
import unittest

import quillmark_test_support
import Quillmark as q
from quillmark_test_support import captured_fds


class ModuleTest(unittest.TestCase):
    def test_docstring_and_exception_type(self):
        self.assertEqual(q.__doc__, "Bindings unificados do Quillmark")
        self.assertTrue(issubclass(q.RagException, Exception))
        self.assertIs(q.RagException.__bases__[0], Exception)

    def test_imports_from_build_folder_without_environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
        out = subprocess.run([sys.executable, "-c", "import Quillmark; print(Quillmark.__name__)"],
                             cwd=quillmark_test_support.BUILD_DIR, env=env, capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "Quillmark")


class FileReaderTest(unittest.TestCase):
    def test_reads_whole_file_and_reports_failures(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "a.txt")
            with open(path, "wb") as f:
                f.write("línea\r\nnext".encode())
            self.assertEqual(q.FileReader(filePath=path), "línea\r\nnext")
            with self.assertRaises(q.RagException) as ctx:
                q.FileReader(os.path.join(tmp, "missing.txt"))
            self.assertNotEqual(str(ctx.exception), "")
            bad = os.path.join(tmp, "latin1.txt")
            with open(bad, "wb") as f:
                f.write(b"caf\xe9")
            with self.assertRaises(UnicodeDecodeError):
                q.FileReader(bad)

    def test_path_holding_nul_is_refused(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty.txt")
            open(empty, "wb").close()
            # Up to the NUL byte each path names the empty file or its folder.
            for name, path in (("tail", empty + "\x00zzz"), ("folder_then_name", tmp + "\x00/empty.txt"),
                               ("trailing", empty + "\x00")):
                with self.subTest(name=name):
                    want = "File path holds a NUL byte: " + path.replace("\x00", "\\x00")
                    out = {}
                    with captured_fds(out), self.assertRaises(q.RagException) as caught:
                        q.FileReader(path)
                    self.assertEqual(str(caught.exception), want)
                    self.assertEqual(out["err"], want + "\n")


class StringUtilitiesTest(unittest.TestCase):
    def test_results(self):
        cases = [
            ("escape", lambda: q.escapeRegex(str="a.b c"), "a\\.b\\ c"),
            ("join", lambda: q.joinStr(", ", ["a", "b"]), "a, b"),
            ("join_keywords", lambda: q.joinStr(inputs=["a", "b"], str="-"), "a-b"),
            ("join_empty", lambda: q.joinStr(", ", []), ""),
            ("ellipsis", lambda: q.ellipsis("abcdef", 5), "ab..."),
            ("ellipsis_default", lambda: q.ellipsis(text="abcdef"), "abcdef"),
            ("details", lambda: q.str_details(text="hi"), '{"value":"hi","size":2}'),
            ("accents", lambda: q.removeAccents(input="Ação É Über"), "Acao E Uber"),
            ("any_int", lambda: q.any2str(var=42), "42"),
            ("any_float", lambda: q.any2str(0.5), "0.5"),
            ("any_str", lambda: q.any2str("x"), "x"),
            ("any_none", lambda: q.any2str(None), "None"),
        ]
        for name, call, want in cases:
            with self.subTest(name=name):
                self.assertEqual(call(), want)

    def test_bad_arguments(self):
        cases = [
            ("negative_size", lambda: q.ellipsis("abc", -1), TypeError),
            ("float_size", lambda: q.ellipsis("abc", 2.0), TypeError),
            ("str_as_list", lambda: q.joinStr(", ", "ab"), TypeError),
            ("any_list", lambda: q.any2str([1]), TypeError),
            ("any_bool", lambda: q.any2str(True), TypeError),
            ("cut_character", lambda: q.ellipsis("ção", 4), UnicodeDecodeError),
        ]
        for name, call, error in cases:
            with self.subTest(name=name):
                with self.assertRaises(error):
                    call()


class RecordsTest(unittest.TestCase):
    def test_request(self):
        self.assertEqual((q.DataExtractRequestStruct().targetIdentifier,
                          q.DataExtractRequestStruct().extractContentLimit), ("", 0))
        r = q.DataExtractRequestStruct(extractContentLimit=3, targetIdentifier="a.pdf")
        self.assertEqual((r.targetIdentifier, r.extractContentLimit), ("a.pdf", 3))
        self.assertEqual(q.DataExtractRequestStruct("a").extractContentLimit, 0)
        for bad in (-1, 2 ** 32, 1.0):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    q.DataExtractRequestStruct("a", bad)
        r.extractContentLimit = 2 ** 32 - 1
        self.assertEqual(r.extractContentLimit, 2 ** 32 - 1)

    def test_loader_data_fields_are_copies(self):
        data = q.LoaderDataStruct("f", ["a", "b"])
        data.textContent.append("c")
        self.assertEqual(data.textContent, ["a", "b"])
        self.assertEqual(str(data), "FileIdentifier: f\n  SubGroup: 1\n  TextContent: \na\n"
                                    "  SubGroup: 2\n  TextContent: \nb\n\n")
        with self.assertRaises(TypeError):
            q.LoaderDataStruct()

    def test_thread_struct(self):
        worker = q.ThreadStruct()
        self.assertEqual(worker.threadRemainingWork, 0)
        with self.assertRaises(TypeError):
            worker.threadRunner
        worker.threadQueue.push(q.DataExtractRequestStruct("a"))
        self.assertEqual(worker.threadQueue.size(), 1)
        worker.threadRemainingWork = 5
        self.assertEqual(worker.threadRemainingWork, 5)
        with self.assertRaises(TypeError):
            q.ThreadStruct(None, q.ThreadSafeQueueDataRequest(), 0)

    def test_keyword_values_refer_into_owner(self):
        stats = q.UpperKeywordData()
        self.assertEqual((stats.totalOccurences, stats.keywordDataPerFile), (0, {}))
        self.assertEqual(str(stats), "Total occurrences: 0\n")
        kw = q.KeywordData()
        self.assertEqual((kw.occurrences, kw.position), (0, []))
        kw.position = [(0, 5), (3, 12)]
        stats.keywordDataPerFile = {"f": kw}
        stats.keywordDataPerFile["f"].occurrences = 7
        stats.keywordDataPerFile["g"] = q.KeywordData()
        self.assertEqual(list(stats.keywordDataPerFile), ["f"])
        self.assertEqual(stats.keywordDataPerFile["f"].occurrences, 7)

    def test_rag_document_metadata_values(self):
        doc = q.RAGDocument()
        self.assertEqual((doc.metadata, doc.page_content), ({}, ""))
        self.assertEqual(str(doc), 'Document(metadata={}, page_content="")')
        doc = q.RAGDocument(metadata={"fileIdentifer": "report", "n": 3, "x": 0.5, "z": None},
                            page_content="x" * 150)
        self.assertEqual(doc.metadata, {"fileIdentifer": "report", "n": 3, "x": 0.5, "z": None})
        self.assertEqual(str(doc), doc.StringRepr())
        self.assertEqual(doc.StringRepr(),
                         'Document(metadata={"fileIdentifer":"report","n":"3","x":"0.5","z":"None"}, '
                         'page_content="' + "x" * 97 + '...")')
        for bad in ({"k": [1]}, {"k": True}, {"k": 2 ** 40}, {1: "v"}):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    q.RAGDocument(bad, "x")


class QueueTest(unittest.TestCase):
    def test_string_queue(self):
        queue = q.ThreadSafeQueueString(vect=["a", "b"])
        self.assertEqual(queue.pop(), "a")
        self.assertEqual(queue.size(), 1)
        copy = q.ThreadSafeQueueString(queue)
        copy.push(value="c")
        self.assertEqual((queue.size(), copy.size()), (1, 2))
        queue.clear()
        self.assertIsNone(queue.pop())
        with self.assertRaises(TypeError):
            q.ThreadSafeQueueString("ab")

    def test_request_queue(self):
        queue = q.ThreadSafeQueueDataRequest([q.DataExtractRequestStruct("a", 1)])
        popped = queue.pop()
        self.assertEqual((popped.targetIdentifier, popped.extractContentLimit), ("a", 1))


if __name__ == "__main__":
    unittest.main()
