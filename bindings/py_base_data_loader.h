#pragma once

#include <vector>

#include "bindings/bindings.h"
#include "bindings/trampoline.h"
#include "core/loader_records.h"
#include "loaders/base_data_loader.h"

// Lets Python subclasses of BaseDataLoader supply InsertDataToExtract; the
// readers stay BaseDataLoader's. Python cannot start workers, so such a
// loader has none running: its readers answer at once.
class PyBaseDataLoader : public DataLoader::BaseDataLoader {
 public:
  using DataLoader::BaseDataLoader::BaseDataLoader;

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    QUILLMARK_OVERRIDE_PURE("BaseDataLoader", void, DataLoader::BaseDataLoader, InsertDataToExtract, dataPaths);
  }
};
