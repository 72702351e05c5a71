#!/usr/bin/env python3.8
"""Forks into https work, many parents side by side: for each kind of work
(web pages read by a loader's 4 workers, an OpenAI embedder's pool of 4
sending requests) and each trust store (the system's, a bundle of 2,881
certificates: bench/tls_trust_bundles.py), 150 trial parents, 8 running at
once, each forked from a process that has used no TLS, so that its first
https request reads the store. Each starts 16 requests and forks 0-30 ms
later; the child does the same work once itself, then uses Python's own
OpenSSL (hashlib.sha256, ssl.create_default_context, a verified handshake).
A child that the library refuses TLS still tries Python's hashlib and ssl,
each step reported as it passes, so that one that hangs there shows where.
A child is hung when, past 20 s, it spends no CPU time for 3 s (Python's
own ssl loads a large store slowly on a loaded machine, without hanging).

Prints, per kind and store: children answered, refused (and of those, how
many then passed hashlib and ssl), hung (killed after 20 s), wrong, and how
long the forks took (median, p99, max).

Usage: PYTHONPATH=build python3.8 bench/tls_fork_storm_bench.py [trials] [kinds] [stores]
       (default 150, web,openai, system,large)
"""
import hashlib
import json
import os
import random
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from tls_trust_bundles import certificates_in, make_bundles, make_certificate  # noqa: E402

FIXTURE_SERVER = os.path.join(ROOT, "tests", "fixtures", "web", "fixture_server.py")
REQUESTS = 16
WORKERS = 4
MOST_DELAY = 0.030
PARENTS_AT_ONCE = 8
# A child still running after HANG_SECONDS is hung when it spent no CPU
# time in the next STILL_SECONDS (a child that loads a large store on a
# loaded machine is slow, not hung); one still busy is given up at
# MOST_SECONDS, and counted as slow.
HANG_SECONDS = 20
STILL_SECONDS = 3
MOST_SECONDS = 120


def busy_wait(seconds):
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        pass


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def wait_for(pid):
    """Reaps pid: "ended", or "hung" (no CPU time spent for STILL_SECONDS
    after HANG_SECONDS), or "slow" (still busy at MOST_SECONDS), killed."""
    started = time.monotonic()
    last_ticks, last_look = None, started
    while not os.waitpid(pid, os.WNOHANG)[0]:
        now = time.monotonic()
        if now - started > HANG_SECONDS and now - last_look >= STILL_SECONDS:
            ticks = cpu_ticks(pid)
            verdict = "hung" if ticks is not None and ticks == last_ticks else \
                "slow" if now - started > MOST_SECONDS else None
            if verdict:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                return verdict
            last_ticks, last_look = ticks, now
        time.sleep(0.01)
    return "ended"


def child(kind, target, port, say):
    """The child's own work, then Python's OpenSSL; each step said as it
    passes."""
    import Quillmark as Q
    try:
        if kind == "web":
            record = Q.WebLoader([Q.DataExtractRequestStruct(target)]).GetTextContent(target)
            ok = bool(record)
        else:
            ok = Q.EmbeddingOpenAI().GenerateEmbeddings([target]) is not None
        say("answered" if ok else "failed")
    except Q.RagException as e:
        say("refused" if "was in use by another thread when this process was forked" in str(e) else "failed")
    except Exception:  # noqa: B902 - any other failure is a wrong answer
        say("failed")
    hashlib.sha256(b"child").hexdigest()
    say("sha256")
    context = ssl.create_default_context()
    say("context")
    with socket.create_connection(("127.0.0.1", port), timeout=HANG_SECONDS) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1"):
            say("handshake")


def trial(kind, target, port):
    """In a trial parent: starts the work, forks once 0-MOST_DELAY s in.
    Returns (steps the child said, fork seconds, hung)."""
    import Quillmark as Q
    if kind == "web":
        work = Q.WebLoader([Q.DataExtractRequestStruct(target)] * REQUESTS, WORKERS)
    else:
        work = threading.Thread(target=lambda: Q.EmbeddingOpenAI().ProcessDocuments(
            [Q.EmbeddingDocument(["parent %d" % i]) for i in range(REQUESTS)], WORKERS))
        work.start()
    busy_wait(random.uniform(0, MOST_DELAY))
    read_end, write_end = os.pipe()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            child(kind, target, port, lambda word: os.write(write_end, (word + "\n").encode()))
        finally:
            os._exit(0)
    fork_took = time.monotonic() - started
    os.close(write_end)
    ended = wait_for(pid)
    with os.fdopen(read_end, "rb") as f:
        steps = f.read().decode().split()
    if isinstance(work, threading.Thread):
        work.join()
    del work
    return {"steps": steps, "fork": fork_took, "hung": ended == "hung", "slow": ended == "slow"}


def run_parents(kind, target, port, trials):
    """In a process that has used no TLS: trials parents forked from it,
    PARENTS_AT_ONCE at a time. Prints RESULT and what each saw."""
    running, results = [], []

    def reap_one():
        pid, read_end = running.pop(0)
        with os.fdopen(read_end, "rb") as f:
            data = f.read()
        os.waitpid(pid, 0)
        results.append(json.loads(data) if data else {"steps": [], "fork": 0, "hung": False, "died": True})

    for i in range(trials):
        if len(running) >= PARENTS_AT_ONCE:
            reap_one()
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                random.seed(i)
                os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
                os.write(write_end, json.dumps(trial(kind, target, port)).encode())
            finally:
                os._exit(0)
        os.close(write_end)
        running.append((pid, read_end))
    while running:
        reap_one()
    print("RESULT " + json.dumps(results))


def storm(kind, target, port, trials, bundle, environment):
    script = "import sys; sys.path.insert(0, %r); from tls_fork_storm_bench import run_parents; " \
             "run_parents(%r, %r, %d, %d)" % (os.path.join(ROOT, "bench"), kind, target, port, trials)
    env = dict(os.environ, SSL_CERT_FILE=bundle, NO_PROXY="127.0.0.1", **environment)
    run = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, check=True, timeout=MOST_SECONDS * trials + 600)
    line = [line for line in run.stdout.decode().splitlines() if line.startswith("RESULT ")][0]
    return json.loads(line[len("RESULT "):])


def summary(kind, label, seen):
    def has(child, step):
        return step in child["steps"]

    refused = [c for c in seen if has(c, "refused")]
    forks = sorted(c["fork"] * 1000 for c in seen)
    p99 = forks[min(len(forks) - 1, int(round(0.99 * (len(forks) - 1))))]
    hung = [c for c in seen if c["hung"]]
    slow = [c for c in seen if c.get("slow")]
    return ("tls_fork_storm %s, %s: %d children: %d answered, %d refused (then hashlib %d, ssl context %d, "
            "handshake %d), %d hung (%s), %d still busy after %d s, %d wrong; fork median %.1f ms, p99 %.1f ms, "
            "max %.1f ms"
            % (kind, label, len(seen), len([c for c in seen if has(c, "answered")]), len(refused),
               len([c for c in refused if has(c, "sha256")]), len([c for c in refused if has(c, "context")]),
               len([c for c in refused if has(c, "handshake")]), len(hung),
               ", ".join("after " + (c["steps"][-1] if c["steps"] else "nothing") for c in hung) or "-",
               len(slow), MOST_SECONDS,
               len([c for c in seen if has(c, "failed") or c.get("died") or
                    (not c["hung"] and not c.get("slow") and not has(c, "refused") and
                     not has(c, "handshake"))]),
               statistics.median(forks), p99, forks[-1]))


def main():
    from fake_openai_server import FakeOpenAIServer

    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 150
    kinds = sys.argv[2].split(",") if len(sys.argv) > 2 else ["web", "openai"]
    stores = sys.argv[3].split(",") if len(sys.argv) > 3 else ["system", "large"]
    folder = tempfile.mkdtemp()
    try:
        cert, key = make_certificate(folder)
        bundles = make_bundles(folder, cert)
        web = subprocess.Popen([sys.executable, FIXTURE_SERVER, "--cert", cert, "--key", key, "--processes", "4"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        openai_server = FakeOpenAIServer(cert, key)
        try:
            web_port = json.loads(web.stdout.readline())["https"]
            for kind in kinds:
                for store in stores:
                    label = "%s store (%d certificates)" % (store, certificates_in(bundles[store]))
                    if kind == "web":
                        seen = storm(kind, "https://127.0.0.1:%d/page/simple.html" % web_port, web_port, trials,
                                     bundles[store], {})
                    else:
                        seen = storm(kind, "child", openai_server.port, trials, bundles[store],
                                     {"OPENAI_API_BASE": openai_server.base, "OPENAI_API_KEY": "sk-storm"})
                    print(summary(kind, label, seen), flush=True)
        finally:
            web.stdin.close()
            web.wait(timeout=30)
            web.stdout.close()
            openai_server.Close()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
