// What the extractor pool's 10 ms pacing and its single results mutex cost.
// Runs MetadataRegexExtractor::ProcessDocuments (ours) on 10,000 documents
// with 1, 2, 4 and 8 workers beside two variants of the same pool: workers
// that take their next document at once (yielding only when their queue is
// empty) instead of waiting 10 ms per pass, and workers that also keep their
// results apart instead of taking one mutex around each document. The
// caller's busy wait for the queues to drain is the same in all three.
// A last line compares ours with a plain loop of ProcessDocument.
// Usage: metadata_pool [runs=3] [documents=10000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/thread_safe_queue.h"
#include "metadata/metadata_regex_extractor.h"

namespace {

using MetadataExtractor::Document;

// Pieces of every kind the five patterns know, and some they do not.
std::vector<Document> MakeDocuments(int count) {
  std::vector<Document> docs;
  docs.reserve(count);
  for (int i = 0; i < count; ++i) {
    docs.push_back(Document({fmt::format("{}/{}/20{:02}", i % 28 + 1, i % 12 + 1, i % 100), std::to_string(i),
                             "Maria Silva", fmt::format("user{}@example.com", i),
                             fmt::format("https://example.com/page/{}", i), "hello world", "Call 42 now",
                             fmt::format("2024-{:02}-{:02}", i % 12 + 1, i % 28 + 1)},
                            {}));
  }
  return docs;
}

// The pool's scheme with its pacing and its results mutex made optional.
std::vector<Document> VariantPool(const std::vector<Document>& docs, int max_workers, bool paced, bool one_mutex,
                                  const std::function<Document(Document)>& process) {
  struct Worker {
    std::shared_ptr<std::future<void>> runner;
    RAGLibrary::ThreadSafeQueue<Document> queue;
    std::vector<Document> results;
  };
  std::vector<Worker> workers(max_workers);
  std::atomic<bool> stop{false};
  std::counting_semaphore<> pacing(0);
  std::mutex results_mutex;
  std::vector<Document> results;
  for (Worker& worker : workers) {
    worker.runner = std::make_shared<std::future<void>>(std::async(std::launch::async, [&, w = &worker] {
      while (!stop.load()) {
        std::optional<Document> doc = w->queue.pop();
        if (doc) {
          if (one_mutex) {
            std::lock_guard<std::mutex> lock(results_mutex);
            results.push_back(process(std::move(*doc)));
          } else {
            w->results.push_back(process(std::move(*doc)));
          }
        }
        if (paced) {
          (void)pacing.try_acquire_for(std::chrono::milliseconds(10));
        } else if (!doc) {
          // Unpaced workers go straight to their next document and give
          // the processor away only when their queue is empty.
          std::this_thread::yield();
        }
      }
    }));
  }
  for (std::size_t i = 0; i < docs.size(); ++i) workers[i % workers.size()].queue.push(docs[i]);
  for (Worker& worker : workers) {
    while (worker.queue.size() != 0) {
    }
  }
  stop.store(true);
  pacing.release();
  for (Worker& worker : workers) worker.runner->wait();
  for (Worker& worker : workers) {
    for (Document& doc : worker.results) results.push_back(std::move(doc));
  }
  return results;
}

// Median seconds of runs timed calls, after one warm-up call on a few documents.
double MedianSeconds(int runs, const std::function<std::size_t()>& call, const std::function<void()>& warm_up) {
  warm_up();
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    auto start = std::chrono::steady_clock::now();
    std::size_t processed = call();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (processed == 0) std::abort();
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds[seconds.size() / 2];
}

void PrintLine(const std::string& label, std::size_t count, double ours, double base) {
  std::printf("%s %zu docs ours %.3fs (%.0f docs/s) base %.3fs (%.0f docs/s) speedup %.4f\n", label.c_str(), count,
              ours, count / ours, base, count / base, base / ours);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::vector<Document> docs = MakeDocuments(count);
  const std::vector<Document> few(docs.begin(), docs.begin() + std::min(count, 50));
  MetadataRegexExtractor::MetadataRegexExtractor extractor;
  auto process = [&](Document doc) { return extractor.ProcessDocument(std::move(doc)); };

  for (int workers : {1, 2, 4, 8}) {
    const double ours = MedianSeconds(
        runs, [&] { return extractor.ProcessDocuments(docs, workers).size(); },
        [&] { extractor.ProcessDocuments(few, workers); });
    const double unpaced = MedianSeconds(
        runs, [&] { return VariantPool(docs, workers, false, true, process).size(); },
        [&] { VariantPool(few, workers, false, true, process); });
    const double unpaced_apart = MedianSeconds(
        runs, [&] { return VariantPool(docs, workers, false, false, process).size(); },
        [&] { VariantPool(few, workers, false, false, process); });
    PrintLine(fmt::format("metadata_pool workers {} base=no-pacing,one-mutex", workers), docs.size(), ours, unpaced);
    PrintLine(fmt::format("metadata_pool workers {} base=no-pacing,no-mutex", workers), docs.size(), ours,
              unpaced_apart);
  }
  const double ours = MedianSeconds(
      runs, [&] { return extractor.ProcessDocuments(docs, 8).size(); }, [&] { extractor.ProcessDocuments(few, 8); });
  const double loop = MedianSeconds(
      runs,
      [&] {
        std::vector<Document> out;
        for (const Document& doc : docs) out.push_back(extractor.ProcessDocument(doc));
        return out.size();
      },
      [] {});
  PrintLine("metadata_pool workers 8 base=plain-loop", docs.size(), ours, loop);
  return 0;
}
