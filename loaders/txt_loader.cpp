#include "loaders/txt_loader.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/file_reader.h"

namespace TXTLoader {

namespace {

// The C library's isspace in the C locale, byte by byte: bytes of UTF-8
// sequences (0x80 and up) are never whitespace, whatever the locale.
bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// The pieces between line feeds that hold a non-whitespace byte, unchanged.
std::vector<std::string> NonBlankLines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = content.find('\n', start);
    std::string_view piece = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!IsBlank(piece)) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

TXTLoader::TXTLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths,
                     const unsigned int& numThreads)
    : BaseDataLoader(numThreads) {
  AddThreadsCallback([this](RAGLibrary::DataExtractRequestStruct request) { LoadTextFile(request); });
  if (filePaths.empty()) return;
  try {
    TXTLoader::InsertDataToExtract(filePaths);
  } catch (...) {
    // The destructor will not run: drain the workers before loaderMutex goes.
    StopWorkers();
    throw;
  }
}

TXTLoader::~TXTLoader() { StopWorkers(); }

void TXTLoader::InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) {
  InsertFilesWithExtension(dataPaths, ".txt");
}

void TXTLoader::LoadTextFile(const RAGLibrary::DataExtractRequestStruct& request) {
  std::vector<std::string> lines = NonBlankLines(RAGLibrary::FileReader(request.targetIdentifier));
  if (lines.empty()) return;
  std::string identifier = std::filesystem::path(request.targetIdentifier).stem().string();
  std::lock_guard<std::mutex> lock(loaderMutex);
  // The lines move in rather than being copied under the lock.
  loadedData.emplace_back(identifier, std::vector<std::string>{});
  loadedData.back().textContent = std::move(lines);
}

}  // namespace TXTLoader
