// PDF loader throughput in pages per second, beside poppler's own pdftotext
// (default mode, output to /dev/null) on the same files:
//   - one 200-page document, no workers, against one pdftotext;
//   - 100 ten-page documents, one loader with 1 to 8 workers, against
//     pdftotext on 1 to 8 files at a time (xargs -P);
//   - the same 100 documents split over 1 to 8 loaders of one worker each,
//     side by side: one loader serialises its library calls under its mutex,
//     separate loaders do not.
// pdftotext starts one process per file; that start-up is part of its time.
//
// Usage: pdf_loader_bench [runs]   (default 5; the median is printed)
// Files are written by scripts/make_pdf.py under the temporary folder.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/loader_records.h"
#include "loaders/pdf_loader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Requests = std::vector<RAGLibrary::DataExtractRequestStruct>;

// The loader announces every file and page count on descriptor 1, which
// goes to /dev/null while the bench runs; the figures go to a copy of it.
std::FILE* figures = stdout;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MedianSeconds(int runs, const std::function<void()>& work) {
  work();  // warm-up: page cache, allocator, library set-up
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    Clock::time_point start = Clock::now();
    work();
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return Median(seconds);
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// Loaders built together, each with its share of the files, then each asked
// for one record (which waits for its workers); destruction is not timed.
void LoadSideBySide(const std::vector<Requests>& shares, unsigned workers_each) {
  std::vector<std::unique_ptr<PDFLoader::PDFLoader>> loaders;
  for (const Requests& share : shares) loaders.push_back(std::make_unique<PDFLoader::PDFLoader>(share, workers_each));
  for (auto& loader : loaders) loader->GetTextContent("");
}

void Print(const std::string& name, int pages, double ours, double base) {
  std::fprintf(figures, "%s %d pages ours %.3fs (%.0f pages/s) base(pdftotext) %.3fs (%.0f pages/s) speedup %.2f\n",
               name.c_str(), pages, ours, pages / ours, base, pages / base, base / ours);
  std::fflush(figures);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path dir = fs::temp_directory_path() / fmt::format("quillmark-pdf-bench-{}", getpid());
  Run(fmt::format("python3 '{}/scripts/make_pdf.py' bench '{}'", QUILLMARK_SOURCE_DIR, dir.string()));
  std::fflush(stdout);
  figures = fdopen(dup(STDOUT_FILENO), "w");
  dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);

  const std::string long_pdf = (dir / "long_200_pages.pdf").string();
  double ours = MedianSeconds(runs, [&] { LoadSideBySide({{{long_pdf, 0}}}, 0); });
  double base = MedianSeconds(runs, [&] { Run(fmt::format("pdftotext -q '{}' /dev/null", long_pdf)); });
  Print("pdf_long workers=0", 200, ours, base);

  std::vector<std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "many")) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  const int pages = static_cast<int>(files.size()) * 10;
  for (unsigned n : {1u, 2u, 4u, 8u}) {
    base = MedianSeconds(runs, [&] {
      Run(fmt::format("ls '{}'/*.pdf | xargs -P {} -I{{}} pdftotext -q {{}} /dev/null", (dir / "many").string(), n));
    });
    ours = MedianSeconds(runs, [&] { LoadSideBySide({{{(dir / "many").string(), 0}}}, n); });
    Print(fmt::format("pdf_many one_loader workers={}", n), pages, ours, base);
    std::vector<Requests> shares(n);
    for (std::size_t i = 0; i < files.size(); ++i) shares[i % n].emplace_back(files[i], 0);
    ours = MedianSeconds(runs, [&] { LoadSideBySide(shares, 1); });
    Print(fmt::format("pdf_many loaders={}x1worker", n), pages, ours, base);
  }

  fs::remove_all(dir);
}
