"""Python surface of the PDF, DOCX and web loaders over the project's fixtures
and a fixture server on 127.0.0.1."""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import quillmark_test_support
import Quillmark as Q
from quillmark_test_support import captured_fds

Request = Q.DataExtractRequestStruct
FIXTURES = os.path.join(quillmark_test_support.SOURCE_DIR, "tests", "fixtures")
PDF = os.path.join(FIXTURES, "pdf")
DOCX = os.path.join(FIXTURES, "docx")


class PDFLoaderTest(unittest.TestCase):
    def test_constructor_arguments(self):
        loader = Q.PDFLoader()
        self.assertIsInstance(loader, Q.BaseDataLoader)
        self.assertIsNone(loader.GetTextContent("ten_pages"))
        for bad in (-1, 2 ** 32, 1.0):
            with self.subTest(numThreads=bad), self.assertRaises(TypeError):
                Q.PDFLoader([], bad)

    def test_pages_with_a_limit_and_without(self):
        out = {}
        with captured_fds(out):
            loader = Q.PDFLoader([Request(os.path.join(PDF, "ten_pages.pdf"), 3),
                                  Request(os.path.join(PDF, "non_bmp.pdf"))])
        self.assertIn("Number of pages: 10\n", out["out"])
        record = loader.GetTextContent(pdfFileName="ten_pages")
        self.assertEqual(len(record.textContent), 3)
        self.assertTrue(record.textContent[2].startswith("Page 3 of ten.\n"))
        self.assertEqual(loader.GetTextContent("non_bmp").textContent, ["caf\u00e9\n\U0001d400\U0001f600\n\n"])

    def test_unreadable_file_raises_without_workers(self):
        loader = Q.PDFLoader()
        out = {}
        with captured_fds(out), self.assertRaises(Q.RagException) as caught:
            loader.InsertDataToExtract([Request(os.path.join(PDF, "ten_pages.pdf")),
                                        Request(os.path.join(PDF, "encrypted.pdf")),
                                        Request(os.path.join(PDF, "image_page.pdf"))])
        self.assertEqual(str(caught.exception), "Failed to open PDF file")
        self.assertEqual(out["err"], "Failed to open PDF file\n")
        self.assertIsNotNone(loader.GetTextContent("ten_pages"))
        self.assertIsNone(loader.GetTextContent("image_page"))
        with captured_fds(out), self.assertRaises(Q.RagException) as caught:
            loader.InsertDataToExtract([Request(os.path.join(PDF, "ten_pages.pdf"), 11)])
        self.assertEqual(str(caught.exception), "End page limit is bigger than total page size")

    def test_workers_load_a_folder(self):
        out = {}
        with captured_fds(out):
            loader = Q.PDFLoader([Request(PDF)], 4)
            hits = loader.GetKeywordOccurences("quill")
        self.assertEqual(hits.totalOccurences, 10)
        self.assertEqual(loader.GetTextContent("image_page").textContent[1], "")
        self.assertEqual(loader.GetTextContent("zero_pages").textContent, [])
        for stem in ("encrypted", "corrupt", "truncated", "not_a_pdf", "missing_pages"):
            self.assertIsNone(loader.GetTextContent(stem))
        self.assertIn("Failed to open PDF file\n", out["err"])
        self.assertIn("Failed to load page\n", out["err"])


class DOCXLoaderTest(unittest.TestCase):
    def test_surface(self):
        self.assertIn("Cria um DOCXLoader opcionalmente com caminhos iniciais e número de threads definido.",
                      Q.DOCXLoader.__init__.__doc__)
        self.assertIn("Insere caminhos para extração de dados de arquivos DOCX.",
                      Q.DOCXLoader.InsertDataToExtract.__doc__)
        with self.assertRaises(TypeError):
            Q.DOCXLoader([], -1)

    def test_paragraphs_and_failures(self):
        out = {}
        with captured_fds(out):
            loader = Q.DOCXLoader([Request(os.path.join(DOCX, name))
                                   for name in ("plain_text.docx", "paragraphs.docx", "no_document_xml.docx")])
        self.assertEqual(out["err"], "Failed to open ZIP archive\nFile not found in ZIP archive\n")
        self.assertEqual(loader.GetTextContent("paragraphs").textContent,
                         ["Hello \nworld\n", "a\nb\n", "\n", "Fish & chips\n  spaced  \n", "after link\n",
                          "caf\u00e9 \U0001f600\n"])
        self.assertTrue(loader.KeywordExists("paragraphs", "chips"))

        cases = [("other_prefix.docx", Q.RagException, "Invalid XML: Missing 'w:document' node"),
                 ("no_body.docx", Q.RagException, "Invalid XML: Missing 'w:body' node"),
                 ("malformed_xml.docx", RuntimeError, "unexpected end of data")]
        for name, error, text in cases:
            with self.subTest(name=name), captured_fds(out), self.assertRaises(error) as caught:
                loader.InsertDataToExtract([Request(os.path.join(DOCX, name))])
            self.assertEqual(str(caught.exception), text)


def children():
    """Every process whose parent is this one, zombies included."""
    pids = []
    for task in os.listdir("/proc/self/task"):
        with open("/proc/self/task/%s/children" % task) as listed:
            pids += [int(pid) for pid in listed.read().split()]
    return sorted(pids)


class WebLoaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp()
        cert, key = os.path.join(cls.certs, "cert.pem"), os.path.join(cls.certs, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        # A separate process: without workers the loader fetches while this
        # thread holds the GIL, which a server thread here would need.
        cls.server = subprocess.Popen(
            [sys.executable, os.path.join(FIXTURES, "web", "fixture_server.py"), "--cert", cert, "--key", key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.ports = json.loads(cls.server.stdout.readline())

    @classmethod
    def tearDownClass(cls):
        cls.server.stdin.close()
        cls.server.wait(timeout=30)
        cls.server.stdout.close()
        shutil.rmtree(cls.certs)

    def url(self, path, scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, self.ports[scheme], path)

    def test_surface(self):
        self.assertIn("Cria um WebLoader com URLs opcionais e número de threads definido.",
                      Q.WebLoader.__init__.__doc__)
        self.assertIn("Insere URLs para extração de dados.", Q.WebLoader.InsertDataToExtract.__doc__)
        # The count is signed: -1 passes the binding and the loader refuses it.
        with self.assertRaises(Q.RagException):
            Q.WebLoader([], -1)

    def test_page_lines(self):
        url = self.url("/page/simple.html")
        out = {}
        with captured_fds(out):
            loader = Q.WebLoader([Request(url)])
        self.assertEqual(out["out"], "Scrapped %s\n" % url)
        self.assertEqual(loader.GetTextContent(pdfFileName=url).textContent,
                         ["font-size: default, text: Fixture page", "font-size: 20px, text: Hi",
                          "font-size: 20px, text: Fish & chips", "font-size: default, text: Shouting style",
                          "font-size: default, text: var x = 1;"])

    def test_failures_are_reported_not_raised(self):
        missing, https = self.url("/status/404"), self.url("/page/simple.html", "https")
        out = {}
        with captured_fds(out):
            loader = Q.WebLoader([Request(missing), Request(https), Request(self.url("/page/simple.html"))], 2)
            self.assertIsNone(loader.GetTextContent(missing))
        lines = sorted(out["err"].splitlines())
        self.assertEqual(len(lines), 2)
        self.assertTrue(lines[0].startswith("Erro when sending request to: %s error: " % https))
        self.assertIn("certificate verify failed", lines[0])
        self.assertEqual(lines[1], "Non OK status %s from response: Not Found(404)" % missing)
        self.assertIsNone(loader.GetTextContent(https))
        self.assertIsNotNone(loader.GetTextContent(self.url("/page/simple.html")))

    def test_pages_parsed_apart_from_this_process(self):
        # Each page is parsed by a reader program beside the library, which
        # is found from any working directory; a host that ignores SIGCHLD
        # or reaps its children itself changes nothing, and nothing is left
        # behind: no child, no descriptor, no line beyond the documented ones.
        simple, hostile = self.url("/page/simple.html"), self.url("/hostile/template-forms/87378")
        urls = [simple, hostile] * 4
        descriptors = sorted(os.listdir("/proc/self/fd"))
        here = os.getcwd()
        def reaper(signum, frame):
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                pass

        hosts = [("ignored", signal.SIG_IGN), ("reaper", reaper)]
        for name, handler in hosts:
            with self.subTest(host=name):
                previous = signal.signal(signal.SIGCHLD, handler)
                out = {}
                try:
                    os.chdir("/")
                    with captured_fds(out):
                        loader = Q.WebLoader([Request(url) for url in urls], 8)
                        pages = loader.GetKeywordOccurences("text: ")
                        del loader
                finally:
                    os.chdir(here)
                    signal.signal(signal.SIGCHLD, previous)
                self.assertEqual(pages.totalOccurences, 4 * 5)
                self.assertEqual(sorted(out["out"].splitlines()), sorted("Scrapped " + url for url in urls))
                self.assertEqual(out["err"], "Failed to parse HTML document with status: 1\n" * 4)
                self.assertEqual(children(), [self.server.pid])
                self.assertEqual(sorted(os.listdir("/proc/self/fd")), descriptors)


class NulByteRequestTest(unittest.TestCase):
    """A request holding a NUL byte fails like any other failed request of its
    loader; cut at the NUL it would name a real file, folder or server."""

    def test_pdf_and_docx_paths(self):
        cases = [("pdf", Q.PDFLoader, os.path.join(PDF, "ten_pages.pdf"), "ten_pages", True),
                 ("docx", Q.DOCXLoader, os.path.join(DOCX, "paragraphs.docx"), "paragraphs", False)]
        for name, Loader, good, stem, raises_inline in cases:
            for path in (good + "\x00../x" + os.path.splitext(good)[1], os.path.dirname(good) + "\x00zzz"):
                want = "File path holds a NUL byte: " + path.replace("\x00", "\\x00")
                for workers in (0, 2):
                    with self.subTest(name=name, path=path, workers=workers):
                        raises = raises_inline and workers == 0
                        out = {}
                        with captured_fds(out):
                            loader = Loader([], workers)
                            try:
                                loader.InsertDataToExtract([Request(path), Request(good)])
                                self.assertFalse(raises, "no exception")
                            except Q.RagException as error:
                                self.assertTrue(raises, str(error))
                                self.assertEqual(str(error), want)
                            self.assertEqual(loader.GetTextContent(stem) is not None, not raises)
                        self.assertIn(want + "\n", out["err"])
                        self.assertEqual(out["out"].count("IsRegularFile: "), 1)
                        self.assertIsNone(loader.GetTextContent("x"))

    def test_url_is_reported_and_nothing_is_sent(self):
        # Listens but never accepts: a connection would wait in the backlog.
        with socket.socket() as server:
            server.bind(("127.0.0.1", 0))
            server.listen(8)
            base = "http://127.0.0.1:%d" % server.getsockname()[1]
            for url in (base + "/a\x00b", base + "\x00.example.com/", "\x00" + base + "/"):
                for workers in (0, 2):
                    with self.subTest(url=url, workers=workers):
                        out = {}
                        with captured_fds(out):
                            loader = Q.WebLoader([Request(url)], workers)
                            self.assertIsNone(loader.GetTextContent(url))
                        self.assertEqual(out["err"], "URL holds a NUL byte: %s\n" % url.replace("\x00", "\\x00"))
                        self.assertEqual(out["out"], "")
                        self.assertEqual(select.select([server], [], [], 0)[0], [])


if __name__ == "__main__":
    unittest.main()
