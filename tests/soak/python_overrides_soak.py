"""Soak of the extractor and embedder worker pools with ProcessDocument
written in Python: 8 native workers take the GIL for every document.

For each family (MetadataExtractor, BaseEmbedding) it runs ROUNDS calls of
ProcessDocuments over DOCUMENTS documents on 8 workers and checks that every
document comes back exactly once, processed; every fifth round one document
raises, and the error must reach the caller while the next round runs clean.
Resident memory after the warm-up rounds must stay flat (no leak per call or
per document), except under ASan, whose quarantine holds freed memory back and
whose LeakSanitizer checks the exit instead. faulthandler ends the run with
every thread's stack on a hang. Run by scripts/soak (QUILLMARK_BUILD_DIR names
the build).
"""
import faulthandler
import os
import sys
import time

sys.path.insert(0, os.environ.get("QUILLMARK_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build")))
import Quillmark as Q  # noqa: E402

ROUNDS = 20
DOCUMENTS = 2000
WORKERS = 8
WARM_UP_ROUNDS = 4
ALLOWED_GROWTH_KIB = 16 * 1024
HANG_SECONDS = 900
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Tagger(Q.MetadataExtractor):
    fail_on = None

    def ProcessDocument(self, doc):
        if doc.pageContent[0] == self.fail_on:
            raise ValueError("soak failure on " + doc.pageContent[0])
        return Q.Document(doc.pageContent, doc.metadata + [("seen", doc.pageContent[0])])


class Embedder(Q.BaseEmbedding):
    fail_on = None

    def ProcessDocument(self, document):
        if document.pageContent[0] == self.fail_on:
            raise ValueError("soak failure on " + document.pageContent[0])
        document.embeddings = [float(document.pageContent[0]), 0.5]
        return document

    def GenerateEmbeddings(self, text):
        raise AssertionError("ProcessDocument is overridden")


def check_tagged(out, count):
    pieces = sorted(int(doc.pageContent[0]) for doc in out)
    done = all(doc.metadata == [("seen", doc.pageContent[0])] for doc in out)
    return pieces == list(range(count)) and done


def check_embedded(out, count):
    pieces = sorted(int(doc.pageContent[0]) for doc in out)
    done = all(doc.embeddings == [float(doc.pageContent[0]), 0.5] for doc in out)
    return pieces == list(range(count)) and done


def soak(name, worker_object, make_document, check):
    documents = [make_document(str(i)) for i in range(DOCUMENTS)]
    processed = failures_seen = 0
    problems = []
    start = time.monotonic()
    baseline = None
    for round_index in range(ROUNDS):
        if round_index == WARM_UP_ROUNDS:
            baseline = resident_kib()
        if round_index % 5 == 4:
            worker_object.fail_on = str(round_index * 97 % DOCUMENTS)
            try:
                worker_object.ProcessDocuments(documents, WORKERS)
                problems.append("round %d: the failing document raised nothing" % round_index)
            except ValueError as error:
                if "soak failure on " + worker_object.fail_on not in str(error):
                    problems.append("round %d: wrong error %r" % (round_index, error))
                failures_seen += 1
            worker_object.fail_on = None
            continue
        out = worker_object.ProcessDocuments(documents, WORKERS)
        if len(out) != DOCUMENTS or not check(out, DOCUMENTS):
            problems.append("round %d: %d documents back, not each exactly once and processed" % (round_index, len(out)))
        processed += len(out)
    growth = resident_kib() - baseline
    if growth > ALLOWED_GROWTH_KIB and not UNDER_ASAN:
        problems.append("resident memory grew by %d KiB after the warm-up" % growth)
    print("%s: %d workers, %d rounds of %d documents: %d processed and checked, %d failures raised to the caller, "
          "resident memory %+d KiB after warm-up%s, %.1f s"
          % (name, WORKERS, ROUNDS, DOCUMENTS, processed, failures_seen, growth,
             " (not checked under ASan)" if UNDER_ASAN else "", time.monotonic() - start), flush=True)
    for problem in problems:
        print("FAIL " + name + ": " + problem, file=sys.stderr)
    return not problems


def main():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    ok = soak("extractor_python_overrides", Tagger(), lambda text: Q.Document([text]), check_tagged)
    ok = soak("embedder_python_overrides", Embedder(), lambda text: Q.EmbeddingDocument([text]), check_embedded) and ok
    faulthandler.cancel_dump_traceback_later()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
