#pragma once

#include <mutex>
#include <vector>

#include "core/loader_records.h"
#include "loaders/base_data_loader.h"

namespace TXTLoader {

// Loads ".txt" files: one record per file, named by the file's stem, holding
// the file's non-blank lines in order (byte strings, not trimmed). Workers
// as in BaseDataLoader; no request outlives the loader's own members.
class TXTLoader : public DataLoader::BaseDataLoader {
 public:
  // Starts numThreads workers, then loads filePaths as InsertDataToExtract does.
  TXTLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths, const unsigned int& numThreads);
  ~TXTLoader() override;

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override;

  // Reads one file and appends its record unless it has no non-blank line.
  // An unreadable file throws RagException (its text also on standard error).
  void LoadTextFile(const RAGLibrary::DataExtractRequestStruct& request);

 private:
  // Held while a record is appended to loadedData.
  std::mutex loaderMutex;
};

}  // namespace TXTLoader
