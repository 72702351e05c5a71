// Throughput of ChunkDefault and ChunkCount ProcessDocuments over 1,000
// documents of 100 KiB with 1, 2, 4 and 8 workers, beside a memcpy of the same
// bytes (the memory-bandwidth ceiling) and, when given, the median time of
// LangChain.js CharacterTextSplitter on the same corpus (see
// bench/chunking_vs_langchain.sh, which runs everything). "cpu" is the
// processor time of all threads during the call: with more workers it should
// stay near the one-worker figure (OpenMP threads that spin while waiting add to it).
//
// Usage: chunking_throughput [--write-corpus PATH] [--base-ms MS] [--runs N]
//                            [--only chunk_default|chunk_count] [--workers N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "chunking/chunk_count.h"
#include "chunking/chunk_default.h"
#include "core/loader_records.h"

namespace {

constexpr std::size_t kDocuments = 1000;
constexpr std::size_t kDocumentBytes = 100 * 1024;
constexpr int kChunkSize = 1000;
constexpr int kOverlap = 200;

// Plain ASCII prose: sentences of 6 to 17 words, paragraphs of 3 to 6
// sentences separated by a blank line, so both splitters find their
// separators. Each document is a different 100 KiB window of 2 MiB of prose.
std::vector<std::string> MakeCorpus() {
  static const char* const kWords[] = {"the",     "chunk",  "of",       "text",   "splits", "into",   "pieces",
                                       "retrieval", "model", "document", "loader", "and",    "query",  "vector",
                                       "search",  "returns", "every",   "line",   "with",   "metadata"};
  std::uint64_t state = 42;
  auto next = [&state](std::uint64_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % bound;
  };
  std::string prose;
  const std::size_t prose_bytes = 2 * 1024 * 1024 + kDocumentBytes;
  prose.reserve(prose_bytes + 1024);
  while (prose.size() < prose_bytes) {
    const auto sentences = 3 + next(4);
    for (std::uint64_t s = 0; s < sentences; ++s) {
      const auto words = 6 + next(12);
      for (std::uint64_t w = 0; w < words; ++w) {
        if (w > 0) prose += ' ';
        prose += kWords[next(std::size(kWords))];
      }
      prose += s + 1 < sentences ? ". " : ".";
    }
    prose += "\n\n";
  }
  std::vector<std::string> corpus;
  corpus.reserve(kDocuments);
  for (std::size_t d = 0; d < kDocuments; ++d) corpus.push_back(prose.substr(next(2 * 1024 * 1024), kDocumentBytes));
  return corpus;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Processor time of every thread of the process so far, in milliseconds.
double ProcessCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms;  // median
  double cpu_ms;   // median processor time of all threads during the call
};

// Medians over runs calls, after one warm-up call. What run returns is freed
// after the clocks have stopped; the last result is kept in last.
template <typename Fn>
Timing TimeMs(int runs, Fn run, std::invoke_result_t<Fn>* last = nullptr) {
  std::vector<double> walls;
  std::vector<double> cpus;
  for (int i = 0; i <= runs; ++i) {
    const double cpu_start = ProcessCpuMs();
    const auto start = std::chrono::steady_clock::now();
    auto result = run();
    const auto stop = std::chrono::steady_clock::now();
    const double cpu_stop = ProcessCpuMs();
    if (i > 0) {
      walls.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
      cpus.push_back(cpu_stop - cpu_start);
    }
    if (last != nullptr && i == runs) *last = std::move(result);
  }
  return {Median(walls), Median(cpus)};
}

double MegabytesPerSecond(double ms) { return static_cast<double>(kDocuments * kDocumentBytes) / 1e6 / (ms / 1e3); }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus_out;
  double base_ms = 0;
  int runs = 5;
  std::string only;
  int only_workers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--write-corpus") == 0) corpus_out = argv[i + 1];
    if (std::strcmp(argv[i], "--base-ms") == 0) base_ms = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    if (std::strcmp(argv[i], "--workers") == 0) only_workers = std::atoi(argv[i + 1]);
  }
  const std::vector<std::string> corpus = MakeCorpus();
  if (!corpus_out.empty()) {
    std::ofstream out(corpus_out, std::ios::binary);
    for (const std::string& text : corpus) out << text;
    return out ? 0 : 1;
  }
  std::vector<RAGLibrary::LoaderDataStruct> items;
  for (std::size_t d = 0; d < kDocuments; ++d) items.emplace_back("doc-" + std::to_string(d), std::vector{corpus[d]});

  // The ceiling: one copy of every byte, the least a splitter must do.
  std::string source;
  for (const std::string& text : corpus) source += text;
  std::string target(source.size(), '\0');
  const double copy_ms =
      TimeMs(runs, [&] { return std::memcpy(target.data(), source.data(), source.size()); }).wall_ms;
  std::printf("memcpy 100MiB ours %.1fms (%.0f MB/s)\n", copy_ms, MegabytesPerSecond(copy_ms));

  Chunk::ChunkDefault by_size(kChunkSize, kOverlap);
  Chunk::ChunkCount by_count(".", kOverlap, 8);
  struct Case {
    const char* name;
    std::function<std::vector<RAGLibrary::Document>(int)> process;
  };
  const Case cases[] = {
      {"chunk_default", [&](int workers) { return by_size.ProcessDocuments(items, workers); }},
      {"chunk_count", [&](int workers) { return by_count.ProcessDocuments(items, workers); }},
  };
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    for (int workers : {1, 2, 4, 8}) {
      if (only_workers != 0 && workers != only_workers) continue;
      // A fresh thread each time: a batch leaves its team size as the calling
      // thread's OpenMP default, which would cap the next, larger case.
      Timing timing{};
      std::size_t chunks = 0;
      std::thread([&] {
        std::vector<RAGLibrary::Document> result;
        timing = TimeMs(runs, [&] { return c.process(workers); }, &result);
        chunks = result.size();
      }).join();
      const double ms = timing.wall_ms;
      std::printf("%s 100MiB workers=%d chunks=%zu ours %.1fms cpu %.1fms (%.0f MB/s, %.2f of memcpy)", c.name,
                  workers, chunks, ms, timing.cpu_ms, MegabytesPerSecond(ms), copy_ms / ms);
      if (base_ms > 0) {
        std::printf(" base %.1fms (%.0f MB/s) speedup %.2f", base_ms, MegabytesPerSecond(base_ms), base_ms / ms);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
