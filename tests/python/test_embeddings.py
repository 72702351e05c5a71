"""Embedders from Python: documents, trampolines, the worker pool with Python
overrides, and the OpenAI exchange against a local fake server."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import quillmark_test_support
import Quillmark

from fake_openai_server import FakeOpenAIServer, VectorFor
from quillmark_test_support import make_certificate
from test_loaders_fork import HANG_SECONDS, in_child

# The OpenAI client is process-wide and fixed by its first start: this process
# starts it once, in setUpModule, with MODULE_KEY and the fake server's base.
# Cases about which start came first run in fresh interpreters (FirstStartTest).
MODULE_KEY = "sk-module-key-7f3a"
SERVER = None


def setUpModule():
    global SERVER
    SERVER = FakeOpenAIServer()
    os.environ["OPENAI_API_BASE"] = SERVER.base
    os.environ["NO_PROXY"] = "127.0.0.1"
    os.environ.pop("OPENAI_API_KEY", None)
    Quillmark.EmbeddingOpenAI().SetAPIKey(MODULE_KEY)


def tearDownModule():
    SERVER.Close()


def Header(record, name):
    values = [value for key, value in record["headers"] if key.lower() == name.lower()]
    return values[0] if values else None


def Doc(*pieces):
    return Quillmark.EmbeddingDocument(list(pieces))


class EmbeddingDocumentTest(unittest.TestCase):
    def test_fields_defaults_and_copies(self):
        doc = Quillmark.EmbeddingDocument(["a", "b"])
        self.assertEqual((doc.pageContent, doc.metadata, doc.embeddings), (["a", "b"], [], []))
        doc.embeddings.append(9.0)
        self.assertEqual(doc.embeddings, [])
        doc.embeddings = [1.0, 2.0]
        doc.metadata = [("k", "v")]
        self.assertEqual((doc.embeddings, doc.metadata), ([1.0, 2.0], [("k", "v")]))
        self.assertEqual(doc.StringRepr(), "Metadata: v To Chunk: k\nEmbeddings: \n[ 1, 2] ")

    def test_embeddings_are_32_bit_floats(self):
        doc = Quillmark.EmbeddingDocument(["a"], [], [0.1])
        self.assertNotEqual(doc.embeddings[0], 0.1)
        self.assertAlmostEqual(doc.embeddings[0], 0.1, places=6)

    @unittest.skipUnless(hasattr(Quillmark, "Document"), "needs the metadata Document class")
    def test_built_from_metadata_document(self):
        source = Quillmark.Document(["text"], [("text", "label")])
        doc = Quillmark.EmbeddingDocument(source)
        self.assertEqual((doc.pageContent, doc.metadata, doc.embeddings), (["text"], [("text", "label")], []))
        with self.assertRaises(TypeError):
            Quillmark.EmbeddingDocument(document=doc)

    def test_queue(self):
        queue = Quillmark.ThreadSafeQueueEmbeddingDocument()
        self.assertIsNone(queue.pop())
        queue.push(Quillmark.EmbeddingDocument(["a"], [("x", "y")], [1.0]))
        self.assertEqual(queue.size(), 1)
        popped = queue.pop()
        self.assertEqual((popped.pageContent, popped.metadata, popped.embeddings), (["a"], [("x", "y")], [1.0]))
        self.assertEqual(queue.size(), 0)
        self.assertFalse(hasattr(queue, "clear"))


class ConstantEmbedder(Quillmark.BaseEmbedding):
    def GenerateEmbeddings(self, text):
        return [1.0, 2.0]


class TrampolineTest(unittest.TestCase):
    def test_pure_operations_raise_with_their_qualified_names(self):
        doc = Doc("a")
        cases = [
            ("IBaseEmbedding.GenerateEmbeddings", lambda: Quillmark.IBaseEmbedding().GenerateEmbeddings(["a"]),
             "Embedding::IBaseEmbedding::GenerateEmbeddings"),
            ("IBaseEmbedding.ProcessDocument", lambda: Quillmark.IBaseEmbedding().ProcessDocument(doc),
             "Embedding::IBaseEmbedding::ProcessDocument"),
            ("IBaseEmbedding.ProcessDocuments", lambda: Quillmark.IBaseEmbedding().ProcessDocuments([doc]),
             "Embedding::IBaseEmbedding::ProcessDocuments"),
            ("BaseEmbedding.GenerateEmbeddings", lambda: Quillmark.BaseEmbedding().GenerateEmbeddings(["a"]),
             "Embedding::BaseEmbedding::GenerateEmbeddings"),
            # The native ProcessDocument runs and reaches the pure GenerateEmbeddings.
            ("BaseEmbedding.ProcessDocument", lambda: Quillmark.BaseEmbedding().ProcessDocument(doc),
             "Embedding::BaseEmbedding::GenerateEmbeddings"),
            ("BaseEmbedding.ProcessDocuments", lambda: Quillmark.BaseEmbedding().ProcessDocuments([doc], 2),
             "Embedding::BaseEmbedding::GenerateEmbeddings"),
            ("IEmbeddingOpenAI.SetAPIKey", lambda: Quillmark.IEmbeddingOpenAI().SetAPIKey("k"),
             "EmbeddingOpenAI::IEmbeddingOpenAI::SetAPIKey"),
            ("IEmbeddingOpenAI.ProcessDocument", lambda: Quillmark.IEmbeddingOpenAI().ProcessDocument(doc),
             "EmbeddingOpenAI::IEmbeddingOpenAI::GenerateEmbeddings"),
        ]
        for name, call, qualified in cases:
            with self.subTest(name=name):
                with self.assertRaises(RuntimeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), 'Tried to call pure virtual function "%s"' % qualified)

    def test_python_generate_embeddings_reaches_native_process_document(self):
        doc = Quillmark.EmbeddingDocument(["a"], [("m", "n")], [9.0])
        result = ConstantEmbedder().ProcessDocument(doc)
        self.assertEqual((result.pageContent, result.metadata, result.embeddings), (["a"], [("m", "n")], [1.0, 2.0]))
        self.assertEqual(doc.embeddings, [9.0])

    def test_override_result_that_does_not_convert_raises_runtime_error(self):
        class Wrong(Quillmark.BaseEmbedding):
            def GenerateEmbeddings(self, text):
                return "not a vector"

        with self.assertRaises(RuntimeError):
            Wrong().ProcessDocument(Doc("a"))

    def test_subclass_of_native_embedder_keeps_native_generate_embeddings(self):
        class Sub(Quillmark.EmbeddingOpenAI):
            def GenerateEmbeddings(self, text):
                return [7.0]

        result = Sub().ProcessDocument(Doc("p", "q"))
        self.assertEqual(result.embeddings, VectorFor("p q "))
        self.assertEqual(Sub().GenerateEmbeddings(["x"]), [7.0])


def Counted(embedder_class):
    """Records which thread handled each document and the overlap of calls."""

    class Counting(embedder_class):
        def __init__(self):
            embedder_class.__init__(self)
            self.threads = set()
            self.active = 0
            self.most_active = 0

        def GenerateEmbeddings(self, text):
            self.threads.add(threading.get_ident())
            self.active += 1
            self.most_active = max(self.most_active, self.active)
            time.sleep(0.001)  # gives the GIL away: an overlapping call would show
            self.active -= 1
            return [float(text[0])]

        def SetAPIKey(self, apiKey):
            pass

    return Counting


class PythonOverridesOnWorkersTest(unittest.TestCase):
    def test_overrides_run_on_four_workers_for_fifty_documents(self):
        class PythonProcessDocument(Quillmark.BaseEmbedding):
            def __init__(self):
                Quillmark.BaseEmbedding.__init__(self)
                self.threads = set()
                self.active = self.most_active = 0

            def ProcessDocument(self, document):
                self.threads.add(threading.get_ident())
                document.embeddings = [float(document.pageContent[0]), -1.0]
                return document

            def GenerateEmbeddings(self, text):
                raise AssertionError("ProcessDocument is overridden")

        documents = [Doc(str(i)) for i in range(50)]
        for embedder_class in (Counted(Quillmark.BaseEmbedding), Counted(Quillmark.IEmbeddingOpenAI),
                               PythonProcessDocument):
            with self.subTest(name=embedder_class.__name__):
                embedder = embedder_class()
                results = embedder.ProcessDocuments(documents)  # default: 4 workers
                self.assertEqual(sorted(int(r.pageContent[0]) for r in results), list(range(50)))
                for result in results:
                    self.assertEqual(result.embeddings[0], float(result.pageContent[0]))
                self.assertEqual(len(embedder.threads), 4)
                self.assertNotIn(threading.get_ident(), embedder.threads)
                self.assertLessEqual(embedder.most_active, 1)
                self.assertEqual([d.embeddings for d in documents], [[]] * 50)

    def test_one_worker_keeps_input_order_and_empty_list_is_empty(self):
        embedder = Counted(Quillmark.BaseEmbedding)()
        results = embedder.ProcessDocuments([Doc(str(i)) for i in range(7)], 1)
        self.assertEqual([r.pageContent[0] for r in results], [str(i) for i in range(7)])
        self.assertEqual(embedder.ProcessDocuments([], 4), [])

    def test_python_failure_on_a_worker_reaches_the_caller(self):
        class FailsOnThree(Quillmark.BaseEmbedding):
            def GenerateEmbeddings(self, text):
                if text == ["3"]:
                    raise ValueError("no vector for 3")
                return [0.0]

        with self.assertRaises(ValueError) as caught:
            FailsOnThree().ProcessDocuments([Doc(str(i)) for i in range(10)], 3)
        self.assertEqual(str(caught.exception), "no vector for 3")

    def test_max_workers_outside_1_to_1024_is_refused(self):
        # Refused before any worker thread starts: 100000 would start as many.
        for embedder_class in (ConstantEmbedder, Quillmark.EmbeddingOpenAI):
            for workers in (0, -1, 1025, 100000):
                with self.subTest(name=f"{embedder_class.__name__} {workers}"):
                    with self.assertRaisesRegex(Quillmark.RagException,
                                                f"^ProcessDocuments: maxWorkers must be between 1 and 1024, "
                                                f"got {workers}$"):
                        embedder_class().ProcessDocuments([], workers)
        self.assertEqual(Quillmark.EmbeddingOpenAI().ProcessDocuments([], 1024), [])


class OpenAIExchangeTest(unittest.TestCase):
    """Requests of this process: the client carries MODULE_KEY."""

    def setUp(self):
        SERVER.Reset()

    def test_request_bytes_path_and_headers(self):
        vector = Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a", "b"])
        self.assertEqual(vector, VectorFor("a b "))
        Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["café ☕", 'quote " and \\'])
        first, second = SERVER.Requests()
        self.assertEqual(first["path"], "/embeddings")
        self.assertEqual(first["body"], '{"input":"a b ","model":"text-embedding-ada-002"}')
        self.assertEqual(second["body"],
                         '{"input":"café ☕ quote \\" and \\\\ ","model":"text-embedding-ada-002"}')
        names = [name.lower() for name, _ in first["headers"]]
        self.assertLess(names.index("content-type"), names.index("authorization"))
        self.assertEqual(Header(first, "Content-Type"), "application/json")
        self.assertEqual(Header(first, "Authorization"), "Bearer " + MODULE_KEY)
        self.assertIsNone(Header(first, "OpenAI-Organization"))
        self.assertIsNone(Header(first, "OpenAI-Beta"))

    def test_child_forked_during_a_workers_request_sends_its_own(self):
        # The parent's worker holds the process's client while its request
        # waits for the answer: the child's client is free, and talks on
        # connections of its own.
        SERVER.Script({"kind": "embed", "delay": 3})
        results = []
        worker = threading.Thread(
            target=lambda: results.extend(Quillmark.EmbeddingOpenAI().ProcessDocuments([Doc("parent")], 1)))
        worker.start()
        deadline = time.monotonic() + HANG_SECONDS
        while not SERVER.Requests() and time.monotonic() < deadline:
            time.sleep(0.01)
        seen = in_child(lambda: Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["child"]))
        worker.join()
        self.assertEqual(seen, VectorFor("child "))
        self.assertEqual([r.embeddings for r in results], [VectorFor("parent ")])

    def test_answers(self):
        cases = [
            ("embedding", {"kind": "json", "value": {"data": [{"embedding": [0.5, -1]}]}}, None, [0.5, -1.0]),
            ("not_json", {"kind": "raw", "body": "<html>bad gateway</html>", "status": 502},
             Quillmark.RagException, "JSON Response is null."),
            ("empty_body", {"kind": "raw", "body": ""}, Quillmark.RagException, "JSON Response is null."),
            ("error_member", {"kind": "json", "value": {"error": {"message": "m"}}}, RuntimeError, '{"message":"m"}'),
            ("empty_data", {"kind": "json", "value": {"data": []}}, RuntimeError, "type must be array, but is null"),
            ("no_answer", {"kind": "drop"}, RuntimeError, "OpenAI curl_easy_perform() failed: "),
        ]
        for name, action, error, expected in cases:
            with self.subTest(name=name):
                SERVER.Script(action)
                if error is None:
                    self.assertEqual(Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["t"]), expected)
                else:
                    with self.assertRaises(error) as caught:
                        Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["t"])
                    self.assertIn(expected, str(caught.exception))

    def test_error_text_never_carries_the_key(self):
        SERVER.Script({"kind": "echo_key_error"})
        with self.assertRaises(RuntimeError) as caught:
            Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["t"])
        self.assertNotIn(MODULE_KEY, str(caught.exception))
        self.assertIn("Incorrect API key provided: ***.", str(caught.exception))

    def test_process_documents_one_request_per_document(self):
        documents = [Doc("d%d" % i, "x" * i) for i in range(6)]
        results = Quillmark.EmbeddingOpenAI().ProcessDocuments(documents, 3)
        self.assertEqual(sorted(r.pageContent[0] for r in results), sorted(d.pageContent[0] for d in documents))
        for result in results:
            self.assertEqual(result.embeddings, VectorFor(" ".join(result.pageContent) + " "))
        self.assertEqual(len(SERVER.Requests()), 6)

    def test_process_documents_failure_is_raised_after_the_rest(self):
        SERVER.Script({"kind": "embed"}, {"kind": "json", "value": {"error": {"message": "rate"}}})
        with self.assertRaises(RuntimeError) as caught:
            Quillmark.EmbeddingOpenAI().ProcessDocuments([Doc(str(i)) for i in range(4)], 1)
        self.assertEqual(str(caught.exception), '{"message":"rate"}')
        self.assertEqual(len(SERVER.Requests()), 4)

    def test_chunk_function_one_request_per_text_in_order(self):
        texts = ["x", "yy", "zzz"]
        self.assertEqual(Quillmark.EmbeddingOpeanAI(texts, "sk-ignored-now"), [VectorFor(t) for t in texts])
        records = SERVER.Requests()
        self.assertEqual([r["body"] for r in records],
                         ['{"input":"%s","model":"text-embedding-ada-002"}' % t for t in texts])
        # The client already existed: this call's key changes nothing.
        self.assertEqual({Header(r, "Authorization") for r in records}, {"Bearer " + MODULE_KEY})
        self.assertEqual(Quillmark.EmbeddingOpeanAI([], "k"), [])
        self.assertEqual(len(SERVER.Requests()), 3)

    def test_chunk_function_refuses_an_answer_without_embedding(self):
        # Dropping the text would pair every later text with the next vector.
        for name, action in (("no_data", {"kind": "json", "value": {"object": "list"}}),
                             ("empty_data", {"kind": "json", "value": {"data": []}}),
                             ("not_json", {"kind": "raw", "body": "oops"})):
            with self.subTest(name=name):
                SERVER.Script({"kind": "embed"}, action)
                with self.assertRaises(Quillmark.RagException) as caught:
                    Quillmark.EmbeddingOpeanAI(["a", "b", "c"], "")
                self.assertIn("position 1 (of 3)", str(caught.exception))


def RunFresh(code, **environment):
    """Runs code in a fresh interpreter (a new process-wide client) against
    SERVER, with environment's variables set (removed where None)."""
    env = dict(os.environ)
    env.pop("OPENAI_API_KEY", None)
    for name, value in environment.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    program = "import quillmark_test_support, Quillmark\n" + textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", program], env=env, cwd=os.path.dirname(__file__),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


class FirstStartTest(unittest.TestCase):
    def setUp(self):
        SERVER.Reset()

    def Keys(self):
        return [Header(r, "Authorization") for r in SERVER.Requests()]

    def test_first_start_fixes_the_key(self):
        cases = [
            ("environment_then_set_key", """
                Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a"])
                e = Quillmark.EmbeddingOpenAI(); e.SetAPIKey("sk-set")
                e.GenerateEmbeddings(["b"])
             """, {"OPENAI_API_KEY": "sk-env"}, ["Bearer sk-env", "Bearer sk-env"]),
            ("first_set_key_wins", """
                e = Quillmark.EmbeddingOpenAI(); e.SetAPIKey("sk-first"); e.SetAPIKey("sk-second")
                e.GenerateEmbeddings(["a"])
                Quillmark.EmbeddingOpeanAI(["b"], "sk-third")
             """, {"OPENAI_API_KEY": "sk-env"}, ["Bearer sk-first", "Bearer sk-first"]),
            ("chunk_function_key_first", """
                Quillmark.EmbeddingOpeanAI(["a"], "sk-chunk")
                e = Quillmark.EmbeddingOpenAI(); e.SetAPIKey("sk-set")
                e.GenerateEmbeddings(["b"])
             """, {"OPENAI_API_KEY": "sk-env"}, ["Bearer sk-chunk", "Bearer sk-chunk"]),
            ("chunk_function_empty_key_takes_environment", """
                Quillmark.EmbeddingOpeanAI(["a"], "")
             """, {"OPENAI_API_KEY": "sk-env"}, ["Bearer sk-env"]),
            ("no_key_anywhere", """
                Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a"])
             """, {}, ["Bearer"]),
        ]
        for name, code, environment, expected in cases:
            with self.subTest(name=name):
                SERVER.Reset()
                done = RunFresh(code, **environment)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                # http.server strips the space the empty key leaves after "Bearer".
                self.assertEqual([k.rstrip() for k in self.Keys()], expected)

    def test_base_address_takes_the_variable_and_a_slash(self):
        done = RunFresh('Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a"])',
                        OPENAI_API_BASE=SERVER.base + "/v1", OPENAI_API_KEY="k")
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual([r["path"] for r in SERVER.Requests()], ["/v1/embeddings"])

    def test_key_stays_out_of_every_output(self):
        secret = "sk-very-secret-91c2"
        SERVER.Script({"kind": "echo_key_error"}, {"kind": "drop"}, {"kind": "raw", "body": "x"})
        done = RunFresh("""
            import sys
            e = Quillmark.EmbeddingOpenAI()
            e.SetAPIKey("%s")
            for answer in range(3):
                try:
                    e.ProcessDocuments([Quillmark.EmbeddingDocument(["a"])], 1)
                except Exception as error:
                    print(type(error).__name__, error)
                    print(repr(error), file=sys.stderr)
        """ % secret)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        output = done.stdout.decode() + done.stderr.decode()
        self.assertEqual(output.count("\n"), 6, output)
        self.assertNotIn(secret, output)
        self.assertEqual(self.Keys(), ["Bearer " + secret] * 3)

    def test_key_holding_nul_is_refused_without_showing_it(self):
        # The first start of the process would fix the key cut at its NUL byte.
        done = RunFresh("""
            e = Quillmark.EmbeddingOpenAI()
            for refuse in (lambda: e.SetAPIKey("sk-c\\x00tail"), lambda: e.SetAPIKey("\\x00tail"),
                           lambda: Quillmark.EmbeddingOpeanAI(["a"], "sk-c\\x00tail")):
                try:
                    refuse()
                except Quillmark.RagException as error:
                    print(error)
            e.SetAPIKey("sk-good")
            e.GenerateEmbeddings(["a"])
        """)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stdout.decode().splitlines(), ["OpenAI API key holds a NUL byte"] * 3)
        self.assertNotIn("tail", done.stderr.decode())
        self.assertEqual(self.Keys(), ["Bearer sk-good"])


class HttpsTrustTest(unittest.TestCase):
    """Over https the client verifies the server against the process's one
    trust store, the web loader's: OpenSSL's default paths, so SSL_CERT_FILE
    and SSL_CERT_DIR as they stand at the process's first https request of
    either."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.cert, key = make_certificate(cls.folder)
        # A folder of certificates under their subject hashes, as
        # SSL_CERT_DIR names them.
        cls.hashed = os.path.join(cls.folder, "hashed")
        os.mkdir(cls.hashed)
        shutil.copy(cls.cert, cls.hashed)
        subprocess.run(["openssl", "rehash", cls.hashed], check=True, capture_output=True)
        # A file of PEM blocks that are not certificates, and one whose
        # second certificate is damaged: OpenSSL adds nothing from either.
        cls.no_certificate = os.path.join(cls.folder, "no-certificate.pem")
        with open(cls.no_certificate, "w") as f:
            f.write("-----BEGIN SOMETHING ELSE-----\nAAAA\n-----END SOMETHING ELSE-----\n")
        cls.damaged = os.path.join(cls.folder, "damaged.pem")
        with open(cls.cert) as f:
            good = f.read()
        with open(cls.damaged, "w") as f:
            f.write(good + good.replace("MII", "MIX", 1))
        cls.server = FakeOpenAIServer(cls.cert, key)
        cls.web = subprocess.Popen([sys.executable, os.path.join(quillmark_test_support.SOURCE_DIR, "tests",
                                                                 "fixtures", "web", "fixture_server.py"),
                                    "--cert", cls.cert, "--key", key], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.page = "https://127.0.0.1:%d/echo" % json.loads(cls.web.stdout.readline())["https"]

    @classmethod
    def tearDownClass(cls):
        cls.server.Close()
        cls.web.stdin.close()
        cls.web.wait(timeout=30)
        cls.web.stdout.close()
        shutil.rmtree(cls.folder)

    def test_certificate_trusted_through_the_environment_at_the_first_request(self):
        vector = str(VectorFor("a "))
        refused = "RuntimeError OpenAI curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK"
        cases = [
            ("file", {"SSL_CERT_FILE": self.cert}, None, [vector, vector]),
            ("folder", {"SSL_CERT_DIR": self.hashed}, None, [vector, vector]),
            ("system_store_only", {}, None, [refused, refused]),
            ("empty_file_name", {"SSL_CERT_FILE": ""}, None, [refused, refused]),
            ("file_without_certificates", {"SSL_CERT_FILE": self.no_certificate}, None, [refused, refused]),
            ("file_with_a_damaged_certificate", {"SSL_CERT_FILE": self.damaged}, None, [refused, refused]),
            ("file_with_a_damaged_certificate_beside_folder", {"SSL_CERT_FILE": self.damaged,
                                                               "SSL_CERT_DIR": self.hashed}, None, [vector, vector]),
            # As OpenSSL does, a file that cannot be read adds nothing, and
            # the folder still counts.
            ("missing_file_beside_folder", {"SSL_CERT_FILE": os.path.join(self.folder, "missing.pem"),
                                            "SSL_CERT_DIR": self.hashed}, None, [vector, vector]),
            # Read at the first https request: trust given later is not seen.
            ("file_after_the_first_request", {}, self.cert, [refused, refused]),
            ("file_kept_after_the_first_request", {"SSL_CERT_FILE": self.cert}, "", [vector, vector]),
        ]
        for name, environment, later_file, expected in cases:
            with self.subTest(name=name):
                trust = {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}
                trust.update(environment)
                done = RunFresh("""
                    import os
                    for attempt in range(2):
                        if attempt == 1 and %r is not None:
                            os.environ["SSL_CERT_FILE"] = %r
                        try:
                            print(Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a"]))
                        except Exception as error:
                            print(type(error).__name__, error)
                """ % (later_file, later_file), OPENAI_API_BASE=self.server.base, OPENAI_API_KEY="k", **trust)
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(done.stdout.decode().splitlines(), expected)


    def test_one_trust_store_for_the_web_loader_and_the_client(self):
        # Whichever client makes the process's first https request reads the
        # store, with SSL_CERT_FILE as it stands then; the other uses it,
        # whatever the variable says by its own first request.
        vector = str(VectorFor("a "))
        refused = "RuntimeError OpenAI curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK"
        cases = [
            ("web_first_trusted", "web", self.cert, "", [True, vector]),
            ("web_first_untrusted", "web", None, self.cert, [False, refused]),
            ("client_first_trusted", "client", self.cert, "", [vector, True]),
            ("client_first_untrusted", "client", None, self.cert, [refused, False]),
        ]
        for name, first, file_at_first, file_after, expected in cases:
            with self.subTest(name=name):
                done = RunFresh("""
                    import os
                    def web():
                        loader = Quillmark.WebLoader([Quillmark.DataExtractRequestStruct(%r)])
                        return loader.GetTextContent(%r) is not None
                    def client():
                        try:
                            return str(Quillmark.EmbeddingOpenAI().GenerateEmbeddings(["a"]))
                        except Exception as error:
                            return "%%s %%s" %% (type(error).__name__, error)
                    order = [web, client] if %r == "web" else [client, web]
                    seen = [order[0]()]
                    os.environ["SSL_CERT_FILE"] = %r
                    seen.append(order[1]())
                    print(repr(seen))
                """ % (self.page, self.page, first, file_after), OPENAI_API_BASE=self.server.base,
                                OPENAI_API_KEY="k", SSL_CERT_FILE=file_at_first, SSL_CERT_DIR=None,
                                NO_PROXY="127.0.0.1")
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                self.assertEqual(done.stdout.decode().splitlines()[-1], repr(expected))


class EmbeddingModelTest(unittest.TestCase):
    def test_members(self):
        self.assertIs(Quillmark.HuggingFace, Quillmark.EmbeddingModel.HuggingFace)
        self.assertIs(Quillmark.OpenAI, Quillmark.EmbeddingModel.OpenAI)
        self.assertEqual((int(Quillmark.HuggingFace), int(Quillmark.OpenAI)), (0, 1))
        self.assertEqual(Quillmark.OpenAI, 1)
        self.assertNotEqual(Quillmark.OpenAI, Quillmark.HuggingFace)
        self.assertEqual(Quillmark.EmbeddingModel(1), Quillmark.OpenAI)
        self.assertEqual((Quillmark.OpenAI.name, Quillmark.OpenAI.value), ("OpenAI", 1))
        with self.assertRaises(TypeError):
            Quillmark.OpenAI < Quillmark.HuggingFace


if __name__ == "__main__":
    unittest.main()
