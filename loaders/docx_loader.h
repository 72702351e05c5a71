#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/loader_records.h"
#include "loaders/base_data_loader.h"

namespace DOCXLoader {

// Loads ".docx" files: one record per file, named by the file's stem,
// holding the text of each non-empty body paragraph (its runs' texts, each
// followed by "\n"). extractContentLimit plays no part. Archives are read
// and parsed without a lock, so workers load different files at once.
class DOCXLoader : public DataLoader::BaseDataLoader {
 public:
  // Starts numThreads workers, then loads filePaths as InsertDataToExtract does.
  DOCXLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths, const unsigned int& numThreads);
  ~DOCXLoader() override;

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override;

  // The text of the archive's "word/document.xml" in targetIdentifier, the
  // request's limit kept. An archive that cannot be read (or a path holding
  // a NUL byte) is reported on standard error and gives nullopt; this never
  // throws RagException.
  std::optional<RAGLibrary::DataExtractRequestStruct> ExtractDocumentXml(
      const RAGLibrary::DataExtractRequestStruct& request);

  // Builds the record of path from the XML text and appends it (also when it
  // holds no paragraph). A missing "w:document" or "w:body" throws
  // RagException (its text also on standard error); malformed XML throws
  // rapidxml::parse_error. No record is appended then.
  void ParseDocumentXml(const std::filesystem::path& path, const std::string& xml);

 private:
  // Held while a record is appended to loadedData.
  std::mutex loaderMutex;
};

}  // namespace DOCXLoader
