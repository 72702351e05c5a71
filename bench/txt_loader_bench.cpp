// Text loader throughput: a folder of 10,000 small files and 100 MB of larger
// files, loaded with 1, 2, 4 and 8 workers against the same loader without
// workers (the baseline), then the keyword search over the loaded 100 MB
// against a Boyer-Moore-Horspool search over the same lines.
//
// Usage: txt_loader_bench [runs]   (default 3; the median is printed)
// The fixture is written under the system's temporary folder and removed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/loader_records.h"
#include "loaders/txt_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The loader announces every file on descriptor 1, which goes to /dev/null
// while the bench runs; the figures go to a copy of it.
std::FILE* figures = stdout;

const char* const kWords[] = {"retrieval", "chunk",  "document", "the",   "of",     "data",  "model",
                              "embedding", "search", "ação",     "texto", "página", "limpo", "and",
                              "a",         "query",  "overlap",  "vector", "passage", "index"};

// Deterministic lines of about line_bytes bytes; every 50th line holds "quillmark".
std::string Text(std::mt19937& rng, std::size_t bytes, std::size_t line_bytes) {
  std::string text;
  text.reserve(bytes + line_bytes);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::size_t line = 0;
  while (text.size() < bytes) {
    std::size_t start = text.size();
    if (++line % 50 == 0) text += "quillmark ";
    while (text.size() - start < line_bytes) {
      text += kWords[pick(rng)];
      text += ' ';
    }
    text.back() = '\n';
  }
  return text;
}

struct Fixture {
  fs::path dir;
  std::size_t files = 0;
  std::size_t bytes = 0;
};

Fixture Write(const fs::path& dir, std::size_t files, std::size_t bytes_per_file, std::size_t per_folder,
              unsigned seed) {
  std::mt19937 rng(seed);
  Fixture fixture{dir, files, 0};
  for (std::size_t i = 0; i < files; ++i) {
    fs::path folder = dir / fmt::format("d{:03}", i / per_folder);
    fs::create_directories(folder);
    std::string text = Text(rng, bytes_per_file, 80);
    std::ofstream(folder / fmt::format("f{:05}.txt", i), std::ios::binary) << text;
    fixture.bytes += text.size();
  }
  return fixture;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Seconds(const std::function<void()>& work) {
  Clock::time_point start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Construction with the folder, then one reader call, which waits for the
// workers; destruction is not timed.
double LoadSeconds(const Fixture& fixture, unsigned workers) {
  std::unique_ptr<TXTLoader::TXTLoader> loader;
  double seconds = Seconds([&] {
    loader = std::make_unique<TXTLoader::TXTLoader>(
        std::vector<RAGLibrary::DataExtractRequestStruct>{{fixture.dir.string(), 0}}, workers);
    loader->GetTextContent("");
  });
  return seconds;
}

void BenchLoad(const std::string& name, const Fixture& fixture, int runs) {
  LoadSeconds(fixture, 0);  // warm-up: page cache and allocator
  std::vector<double> base;
  for (int r = 0; r < runs; ++r) base.push_back(LoadSeconds(fixture, 0));
  double base_s = Median(base);
  double mb = fixture.bytes / 1e6;
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    std::vector<double> ours;
    for (int r = 0; r < runs; ++r) ours.push_back(LoadSeconds(fixture, workers));
    double ours_s = Median(ours);
    std::fprintf(figures,
                 "txt_load %s %zu files %.1fMB workers=%u ours %.3fs (%.0f files/s, %.1f MB/s) "
                 "base(0 workers) %.3fs (%.0f files/s, %.1f MB/s) speedup %.2f\n",
                 name.c_str(), fixture.files, mb, workers, ours_s, fixture.files / ours_s, mb / ours_s, base_s,
                 fixture.files / base_s, mb / base_s, base_s / ours_s);
    std::fflush(figures);
  }
}

// The baseline search: the same hits, found with a Boyer-Moore-Horspool searcher.
long BaselineHits(const std::vector<std::string>& lines, const std::string& keyword) {
  std::boyer_moore_horspool_searcher searcher(keyword.begin(), keyword.end());
  long hits = 0;
  for (const std::string& line : lines) {
    auto it = line.begin();
    while (true) {
      auto found = std::search(it, line.end(), searcher);
      if (found == line.end()) break;
      ++hits;
      it = found + 1;
    }
  }
  return hits;
}

void BenchSearch(const Fixture& fixture, int runs) {
  TXTLoader::TXTLoader loader({{fixture.dir.string(), 0}}, 4);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < fixture.files; ++i) {
    std::optional<RAGLibrary::LoaderDataStruct> record = loader.GetTextContent(fmt::format("f{:05}", i));
    if (record) lines.insert(lines.end(), record->textContent.begin(), record->textContent.end());
  }
  double mb = fixture.bytes / 1e6;
  for (const std::string keyword : {"quillmark", "data", "ação"}) {
    long ours_hits = 0;
    long base_hits = 0;
    std::vector<double> ours;
    std::vector<double> base;
    loader.GetKeywordOccurences(keyword);  // warm-up
    for (int r = 0; r < runs; ++r) {
      ours.push_back(Seconds([&] { ours_hits = loader.GetKeywordOccurences(keyword).totalOccurences; }));
      base.push_back(Seconds([&] { base_hits = BaselineHits(lines, keyword); }));
    }
    double ours_s = Median(ours);
    double base_s = Median(base);
    std::fprintf(figures,
                 "keyword_search '%s' %.1fMB %ld hits ours %.3fs (%.0f MB/s) base(bmh) %.3fs (%.0f MB/s) "
                 "speedup %.2f%s\n",
                 keyword.c_str(), mb, ours_hits, ours_s, mb / ours_s, base_s, mb / base_s, base_s / ours_s,
                 ours_hits == base_hits ? "" : " HIT COUNTS DIFFER");
    std::fflush(figures);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  fs::path root = fs::temp_directory_path() / fmt::format("quillmark-txt-bench-{}", ::getpid());
  fs::remove_all(root);
  Fixture small = Write(root / "small", 10000, 1000, 100, 1);
  Fixture large = Write(root / "large", 20, 5000000, 20, 2);
  std::fflush(stdout);
  figures = fdopen(dup(STDOUT_FILENO), "w");
  dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
  BenchLoad("small", small, runs);
  BenchLoad("large", large, runs);
  BenchSearch(large, runs);
  fs::remove_all(root);
  return 0;
}
