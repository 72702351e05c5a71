#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/loader_records.h"

namespace DataLoader {

// Interface of every document loader: it is handed requests, then asked for
// the loaded texts and for keyword statistics.
class IBaseDataLoader {
 public:
  virtual ~IBaseDataLoader() = default;

  virtual void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) = 0;
  virtual std::optional<RAGLibrary::LoaderDataStruct> GetTextContent(const std::string& fileIdentifier) = 0;
  virtual bool KeywordExists(const std::string& fileName, const std::string& keyword) = 0;
  virtual RAGLibrary::UpperKeywordData GetKeywordOccurences(const std::string& keyword) = 0;
};

}  // namespace DataLoader
