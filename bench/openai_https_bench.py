#!/usr/bin/env python3.8
"""What the trust store costs an OpenAI request: embeddings requests sent
one after another from one thread to the fake OpenAI server on 127.0.0.1
(tests/python/fake_openai_server.py, which closes every connection, so each
request makes a handshake of its own), over https with the system's trust
store and with a bundle of 2,881 certificates (bench/tls_trust_bundles.py),
beside the same requests over plain http. Each store is read by a process
of its own (a process reads its store once). Prints requests per second
(the median of the rounds) for each. Given several build folders, it runs
each round of each row with every build in turn, so that builds compare
under the same load.

Usage: PYTHONPATH=build python3.8 bench/openai_https_bench.py [requests] [rounds] [build,build...]
       (default 200, 3, the build on PYTHONPATH)
The fake server ends after 10 minutes: a build that reads the store for
every request needs a small count (20 requests of 2,881 certificates take
about a minute on a loaded machine).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from tls_trust_bundles import certificates_in, make_bundles, make_certificate  # noqa: E402

# Run in a process of its own: the first request reads the store.
ROUND = """
import sys, time
import Quillmark as Q
embedder = Q.EmbeddingOpenAI()
embedder.GenerateEmbeddings(["warm up"])
requests = int(sys.argv[1])
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    for i in range(requests):
        embedder.GenerateEmbeddings(["text %d" % i])
    print(requests / (time.perf_counter() - start), flush=True)
"""


def requests_per_second(build, base, bundle, requests, rounds):
    env = dict(os.environ, OPENAI_API_BASE=base, OPENAI_API_KEY="sk-bench", NO_PROXY="127.0.0.1")
    if build:
        env["PYTHONPATH"] = build
    if bundle:
        env["SSL_CERT_FILE"] = bundle
    run = subprocess.run([sys.executable, "-c", ROUND, str(requests), str(rounds)], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return [float(line) for line in run.stdout.decode().split()]


def main():
    from fake_openai_server import FakeOpenAIServer

    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    builds = sys.argv[3].split(",") if len(sys.argv) > 3 else [None]
    folder = tempfile.mkdtemp()
    try:
        cert, key = make_certificate(folder)
        bundles = make_bundles(folder, cert)
        plain = FakeOpenAIServer()
        tls = FakeOpenAIServer(cert, key)
        try:
            rows = [("http", plain.base, None)] + [("https %s store (%d certificates)" % (name, certificates_in(path)),
                                                    tls.base, path) for name, path in sorted(bundles.items())]
            for label, base, bundle in rows:
                seen = {build: [] for build in builds}
                for _ in range(rounds):
                    for build in builds:
                        seen[build] += requests_per_second(build, base, bundle, requests, 1)
                for build in builds:
                    print("openai_https %s%s: %.1f requests/s (%d requests, median of %d rounds)"
                          % (label, " [%s]" % build if build else "", statistics.median(seen[build]), requests,
                             rounds), flush=True)
        finally:
            plain.Close()
            tls.Close()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
