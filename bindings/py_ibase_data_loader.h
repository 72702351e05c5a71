/*
 * Each of the four operations forwards to a Python method with the C++ method's own name, so a
 * Python subclass must use these exact spellings (GetKeywordOccurences included). A missing
 * override raises an error naming "IBaseDataLoader::<method>". The GIL is taken only for the
 * lookup and the call, so the base class may call these from threads that do not hold it.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.h"
#include "bindings/trampoline.h"
#include "core/loader_records.h"
#include "loaders/ibase_data_loader.h"

// Lets Python subclasses of IBaseDataLoader supply its four operations; an
// operation without a Python override raises RuntimeError.
class PyIBaseDataLoader : public DataLoader::IBaseDataLoader {
 public:
  PyIBaseDataLoader() = default;

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    QUILLMARK_OVERRIDE_PURE("IBaseDataLoader", void, DataLoader::IBaseDataLoader, InsertDataToExtract, dataPaths);
  }
  std::optional<RAGLibrary::LoaderDataStruct> GetTextContent(const std::string& fileIdentifier) override {
    QUILLMARK_OVERRIDE_PURE("IBaseDataLoader", std::optional<RAGLibrary::LoaderDataStruct>,
                            DataLoader::IBaseDataLoader, GetTextContent, fileIdentifier);
  }
  bool KeywordExists(const std::string& fileName, const std::string& keyword) override {
    QUILLMARK_OVERRIDE_PURE("IBaseDataLoader", bool, DataLoader::IBaseDataLoader, KeywordExists, fileName, keyword);
  }
  // The result is a by-value record, so a Python override that returns None or an object of
  // another type reaches Python as RuntimeError, not as a TypeError about the arguments.
  RAGLibrary::UpperKeywordData GetKeywordOccurences(const std::string& keyword) override {
    QUILLMARK_OVERRIDE_PURE("IBaseDataLoader", RAGLibrary::UpperKeywordData, DataLoader::IBaseDataLoader,
                            GetKeywordOccurences, keyword);
  }
};
