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
import time
import unittest

import quillmark_test_support
import Quillmark as Q
from quillmark_test_support import captured_fds, cpu_seconds

Request = Q.DataExtractRequestStruct
FIXTURES = os.path.join(quillmark_test_support.SOURCE_DIR, "tests", "fixtures")
PDF = os.path.join(FIXTURES, "pdf")
DOCX = os.path.join(FIXTURES, "docx")
# How long the test waits for processes to end before it counts them as
# left behind: a hang detector, far above what a busy machine needs.
HANG_SECONDS = 60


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


def children(pid="self"):
    """Every process whose parent is pid (this one by default), zombies included."""
    pids = []
    try:
        for task in os.listdir("/proc/%s/task" % pid):
            with open("/proc/%s/task/%s/children" % (pid, task)) as listed:
                pids += [int(child) for child in listed.read().split()]
    except FileNotFoundError:
        pass
    return sorted(pids)


def readers():
    """The HTML readers this process keeps: its children running the reader program."""
    found = []
    for pid in children():
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)) == "quillmark-html-reader":
                found.append(pid)
        except OSError:
            pass
    return found


def state(pid):
    """The state letter of a process (Z for a zombie), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def reader_sockets():
    """The socket inodes this process holds."""
    found = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:"):
            found.add(target)
    return found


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
        # or reaps its children itself changes nothing. The loaders of the
        # process share the readers and keep them between loaders: nothing
        # else is left behind, no zombie, no descriptor but the readers'
        # own, no line beyond the documented ones.
        simple, hostile = self.url("/page/simple.html"), self.url("/hostile/template-forms/87378")
        urls = [simple, hostile] * 4
        descriptors = set(os.listdir("/proc/self/fd"))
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
                kept = readers()
                self.assertEqual(children(), sorted(kept + [self.server.pid]))
                self.assertLessEqual(len(kept), 8)
                self.assertNotIn("Z", [state(pid) for pid in kept])
                # A socket and a pidfd for each reader at most.
                self.assertLessEqual(len(set(os.listdir("/proc/self/fd")) - descriptors), 2 * len(kept))

    def test_readers_shared_by_loaders_and_left_alone_by_forked_children(self):
        url = self.url("/page/simple.html")
        out = {}
        with captured_fds(out):
            self.assertIsNotNone(Q.WebLoader([Request(url)]).GetTextContent(url))
            kept = readers()
            self.assertTrue(kept)
            # One-page loaders one after the other take the kept readers.
            for _ in range(3):
                self.assertIsNotNone(Q.WebLoader([Request(url)]).GetTextContent(url))
            self.assertEqual(readers(), kept)
            parents = reader_sockets()
            child = os.fork()
            if child == 0:
                # The parent's readers are not this process's: it holds none
                # of their sockets and reads its pages with readers of its own.
                ok = False
                try:
                    ok = (not (reader_sockets() & parents) and
                          Q.WebLoader([Request(url)]).GetTextContent(url) is not None and
                          len(readers()) == 1)
                finally:
                    os._exit(0 if ok else 1)
            self.assertEqual(os.waitpid(child, 0)[1], 0)
            # Untouched by the child: the same readers, still answering.
            self.assertIsNotNone(Q.WebLoader([Request(url)], 2).GetTextContent(url))
            self.assertEqual([pid for pid in kept if pid in readers()], kept)
        self.assertEqual(out["err"], "")

    def test_readers_end_with_their_host_however_it_ends(self):
        # A host killed while four readers parse pages that would keep them
        # busy until their CPU limit (elements nested 100,000 deep: 8 s):
        # none of its readers or parsing processes is left running, and
        # none used more than a second of CPU time after the host died. A
        # parsing process that ran on would spend its page's seconds; one
        # that ends with its host spends next to nothing more, however long
        # a busy machine takes to schedule its end.
        mark = "QUILLMARK_TEST_HOST=%d" % os.getpid()
        script = ("import sys; sys.path.insert(0, %r); import Quillmark as Q; "
                  "Q.WebLoader([Q.DataExtractRequestStruct(%r)] * 4, 4)"
                  % (quillmark_test_support.BUILD_DIR, self.url("/hostile/divs/100000")))
        env = dict(os.environ, QUILLMARK_TEST_HOST=str(os.getpid()))
        host = subprocess.Popen([sys.executable, "-c", script], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def marked():
            found = []
            for entry in os.listdir("/proc"):
                if not entry.isdigit() or int(entry) == host.pid:
                    continue
                try:
                    with open("/proc/%s/environ" % entry, "rb") as environ:
                        if mark.encode() + b"\0" in environ.read() + b"\0" and state(int(entry)) not in (None, "Z"):
                            found.append(int(entry))
                except OSError:
                    pass
            return found

        try:
            # Until the four parsing processes are busy with their pages.
            hang = time.monotonic() + HANG_SECONDS
            while True:
                parsers = [pid for reader in children(host.pid) for pid in children(reader)]
                if len(parsers) >= 4 and all((cpu_seconds(pid) or 0) >= 0.2 for pid in parsers):
                    break
                self.assertIsNone(host.poll())
                self.assertLess(time.monotonic(), hang, "the parsing processes did not take their pages")
                time.sleep(0.05)
            self.assertGreaterEqual(len(marked()), 8)
            used_before = {pid: cpu_seconds(pid) for pid in marked()}
        finally:
            host.kill()
            host.wait()
        used_after = 0.0
        hang = time.monotonic() + HANG_SECONDS
        while True:
            left = marked()
            for pid in left:
                used = cpu_seconds(pid)
                if used is not None and used_before.get(pid) is not None:
                    used_after = max(used_after, used - used_before[pid])
            if not left or time.monotonic() > hang:
                break
            time.sleep(0.05)
        self.assertEqual(marked(), [])
        self.assertLess(used_after, 1.0)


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
