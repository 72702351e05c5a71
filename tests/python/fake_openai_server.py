"""A small OpenAI-compatible embeddings server for the tests, on 127.0.0.1.

Run as a script (`fake_openai_server.py [--cert CERT --key KEY]`, https with
the given certificate) it listens on an ephemeral port, prints the port on
one line and serves until its standard input closes (or LIFETIME_SECONDS
pass), so it never outlives the test that started it. Every POST outside /_control is an
embeddings request: it is recorded (path, headers in order, body bytes) and
answered by the next scripted action, or by "embed" when none is left.

Actions (JSON objects, set with POST /_control/script, a list):
  {"kind": "embed", "delay": s}   data[0].embedding = VectorFor(input), after s seconds
  {"kind": "json", "value": v}    the body is v as JSON ({"error": ...}, {"data": []}, ...)
  {"kind": "raw", "body": text}   the body as given, text/html (not JSON)
  {"kind": "echo_key_error"}      an "error" member quoting the bearer token it was sent
  {"kind": "silent"}              never answers; waits until the client hangs up
  {"kind": "drop"}                closes the connection without an answer
  {"kind": "wire", "bytes": text} the whole answer as given (status line and header
                                  fields included), then closes the connection
  {"kind": "flood", "size": n}    a 200 answer whose body is n spaces
GET /_control/requests returns the records; POST /_control/reset clears
records and script. Also importable: FakeOpenAIServer starts one as a
subprocess (a server thread in the test's own process could never answer while
a native call holds the GIL).
"""
import base64
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LIFETIME_SECONDS = 600


def VectorFor(text):
    """Tells texts apart: byte length, byte sum mod 1000, then a fixed tail."""
    data = text.encode("utf-8")
    return [float(len(data)), float(sum(data) % 1000), 0.5, -1.0]


class _State:
    def __init__(self):
        self.lock = threading.Lock()
        self.records = []
        self.script = []
        self.in_flight = 0
        self.max_in_flight = 0


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):  # keep the test output quiet
        pass

    def _send(self, status, body, content_type="application/json"):
        # The request stops counting as in flight before its answer leaves: once
        # the client has the answer it may send the next request at once.
        self._leave_flight()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        state = self.server.state
        if self.path == "/_control/requests":
            with state.lock:
                payload = {"requests": state.records, "max_in_flight": state.max_in_flight}
                body = json.dumps(payload).encode("utf-8")
            self._send(200, body)
        else:
            self._send(404, b"{}")

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/_control/script":
            with state.lock:
                state.script = json.loads(body.decode("utf-8"))
            self._send(200, b"{}")
            return
        if self.path == "/_control/reset":
            with state.lock:
                state.records, state.script, state.max_in_flight = [], [], 0
            self._send(200, b"{}")
            return

        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        record = {
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": text,
            "body_base64": base64.b64encode(body).decode("ascii"),
        }
        with state.lock:
            state.records.append(record)
            action = state.script.pop(0) if state.script else {"kind": "embed"}
            state.in_flight += 1
            state.max_in_flight = max(state.max_in_flight, state.in_flight)
            self._in_flight = True
        try:
            self._answer(action, text)
        finally:
            self._leave_flight()

    def _leave_flight(self):
        state = self.server.state
        with state.lock:
            if getattr(self, "_in_flight", False):
                state.in_flight -= 1
                self._in_flight = False

    def _answer(self, action, text):
        kind = action["kind"]
        if kind == "embed":
            time.sleep(action.get("delay", 0))
            value = json.loads(text).get("input", "") if text else ""
            payload = {"object": "list", "model": "text-embedding-ada-002",
                       "data": [{"object": "embedding", "index": 0, "embedding": VectorFor(value)}]}
            self._send(200, json.dumps(payload).encode("utf-8"))
        elif kind == "json":
            self._send(200, json.dumps(action["value"], ensure_ascii=False).encode("utf-8"))
        elif kind == "raw":
            self._send(int(action.get("status", 200)), action["body"].encode("utf-8"), "text/html")
        elif kind == "echo_key_error":
            token = self.headers.get("Authorization", "")[len("Bearer "):]
            payload = {"error": {"message": "Incorrect API key provided: " + token + "."}}
            self._send(401, json.dumps(payload).encode("utf-8"))
        elif kind == "silent":
            # Holds the request open until the client gives up and hangs up.
            self.connection.settimeout(LIFETIME_SECONDS)
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
            self.close_connection = True
        elif kind == "drop":
            self.close_connection = True
        elif kind == "flood":
            self._send(200, b" " * int(action["size"]))
        elif kind == "wire":
            self.wfile.write(action["bytes"].encode("utf-8"))
            self.close_connection = True
        else:
            self._send(500, b"{}")


class _TlsServer(ThreadingHTTPServer):
    """Speaks TLS, with the handshake on each connection's own thread, so that
    a client that never ends its handshake holds up no other."""

    tls = None

    def finish_request(self, request, client_address):
        try:
            connection = self.tls.wrap_socket(request, server_side=True)
        except OSError:
            return  # a client that refused the certificate or hung up
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            connection.close()

    def handle_error(self, request, client_address):
        pass  # a client that hung up mid-answer


def _Serve(argv):
    if "--cert" in argv:
        server = _TlsServer(("127.0.0.1", 0), _Handler)
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(argv[argv.index("--cert") + 1], argv[argv.index("--key") + 1])
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    server.state = _State()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()

    def _EndWhenParentGoes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=_EndWhenParentGoes, daemon=True).start()
    time.sleep(LIFETIME_SECONDS)
    os._exit(0)


class FakeOpenAIServer:
    """The server above in a subprocess; base is the value for OPENAI_API_BASE.
    Given a certificate and its key (for 127.0.0.1), it speaks https."""

    def __init__(self, cert=None, key=None):
        tls = ["--cert", cert, "--key", key] if cert else []
        self._process = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + tls,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self._process.stdout.readline())
        self.base = "%s://127.0.0.1:%d" % ("https" if cert else "http", self.port)
        self._handlers = [urllib.request.HTTPSHandler(context=ssl.create_default_context(cafile=cert))] if cert else []

    def _Control(self, path, payload=None):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        # No proxy, whatever the environment says: the server is on this machine.
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), *self._handlers)
        with opener.open(self.base + path, data=data, timeout=30) as answer:
            return json.loads(answer.read().decode("utf-8"))

    def Script(self, *actions):
        self._Control("/_control/script", list(actions))

    def Requests(self):
        return self._Control("/_control/requests")["requests"]

    def MaxInFlight(self):
        return self._Control("/_control/requests")["max_in_flight"]

    def Reset(self):
        self._Control("/_control/reset", {})

    def Close(self):
        self._process.stdin.close()
        self._process.wait(timeout=30)
        self._process.stdout.close()


if __name__ == "__main__":
    _Serve(sys.argv)
