// Soak of the loader worker pool (TXTLoader, 8 workers):
//  1. one load of 20,000 text files plus 100 that fail to read: every file
//     gives exactly one record or one reported error;
//  2. 1,000 loaders created and destroyed in a loop, each handed 20 files;
//     every other one is read (all 20 records there), the rest are destroyed
//     with their requests still queued.
// Run under ASan (scripts/soak) so LeakSanitizer checks the exit; a watchdog
// turns a hang into a failure. Prints one line of figures per part.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loaders/txt_loader.h"
#include "tests/soak/soak_support.h"

namespace {

using quillmark_soak::CheckEqual;
using quillmark_soak::CountOf;
using RAGLibrary::DataExtractRequestStruct;

constexpr int kFiles = 20000;
constexpr int kUnreadable = 100;
constexpr unsigned int kWorkers = 8;
constexpr int kCycles = 1000;
constexpr int kFilesPerCycle = 20;
constexpr char kKeyword[] = "soakmark";

std::string FileName(int i) { return fmt::format("f{:05}.txt", i); }

void WriteTree(const std::filesystem::path& root) {
  for (int i = 0; i < kFiles; ++i) {
    const std::filesystem::path folder = root / fmt::format("d{:02}", i % 20);
    if (i < 20) std::filesystem::create_directories(folder);
    std::ofstream(folder / FileName(i)) << "first line " << kKeyword << "\n\n   \nsecond line " << i << "\n";
  }
  // Regular files whose every read fails (EIO): the loader must report each.
  std::filesystem::create_directories(root / "unreadable");
  for (int i = 0; i < kUnreadable; ++i) {
    std::filesystem::create_symlink("/proc/self/mem", root / "unreadable" / fmt::format("u{:03}.txt", i));
  }
}

void OneLargeLoad(const std::filesystem::path& root) {
  const auto start = std::chrono::steady_clock::now();
  quillmark_soak::Capture out(1);
  quillmark_soak::Capture err(2);
  RAGLibrary::UpperKeywordData found;
  {
    TXTLoader::TXTLoader loader({DataExtractRequestStruct(root.string(), 0)}, kWorkers);
    found = loader.GetKeywordOccurences(kKeyword);
  }
  const std::string announced = out.Take();
  const std::string reported = err.Take();
  const std::size_t errors = CountOf(reported, "Input/output error");
  CheckEqual("files announced", CountOf(announced, "IsRegularFile: "), kFiles + kUnreadable);
  CheckEqual("records", found.keywordDataPerFile.size(), kFiles);
  CheckEqual("keyword hits (one per record)", found.totalOccurences, kFiles);
  // The file reader reports the failure, then the worker reports the exception it rethrows.
  CheckEqual("error lines", errors, 2 * kUnreadable);
  fmt::print("loader_soak: {} workers, {} files: {} records, {} unreadable files reported ({} lines), {:.1f} s\n",
             kWorkers, kFiles + kUnreadable, found.keywordDataPerFile.size(), errors / 2, errors,
             quillmark_soak::SecondsSince(start));
}

void CreateDestroyLoop(const std::filesystem::path& root) {
  const auto start = std::chrono::steady_clock::now();
  quillmark_soak::Capture out(1);
  std::size_t checked = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::vector<DataExtractRequestStruct> batch;
    for (int k = 0; k < kFilesPerCycle; ++k) {
      const int i = (cycle * kFilesPerCycle + k) % kFiles;
      batch.emplace_back((root / fmt::format("d{:02}", i % 20) / FileName(i)).string(), 0);
    }
    TXTLoader::TXTLoader loader({}, kWorkers);
    loader.InsertDataToExtract(batch);
    if (cycle % 2 == 0) {
      const RAGLibrary::UpperKeywordData found = loader.GetKeywordOccurences(kKeyword);
      CheckEqual("records of a cycle", found.keywordDataPerFile.size(), kFilesPerCycle);
      checked += found.keywordDataPerFile.size();
    }
    // Odd cycles: destroyed with work still queued.
  }
  const std::string announced = out.Take();
  CheckEqual("files announced in the loop", CountOf(announced, "IsRegularFile: "), kCycles * kFilesPerCycle);
  fmt::print("loader_soak: {} loaders of {} workers created and destroyed, {} files handed in, {} records read "
             "back from the {} read loaders, {:.1f} s\n",
             kCycles, kWorkers, kCycles * kFilesPerCycle, checked, kCycles / 2, quillmark_soak::SecondsSince(start));
}

}  // namespace

int main() {
  quillmark_soak::Watchdog watchdog("loader_soak", std::chrono::minutes(20));
  quillmark_soak::ScratchDir scratch("quillmark-loader-soak");
  WriteTree(scratch.Root());
  OneLargeLoad(scratch.Root());
  CreateDestroyLoop(scratch.Root());
  if (quillmark_soak::failures > 0) {
    fmt::print(stderr, "loader_soak: {} checks failed\n", quillmark_soak::failures.load());
    return 1;
  }
  return 0;
}
