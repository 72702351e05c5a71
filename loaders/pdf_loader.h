#pragma once

#include <mutex>
#include <vector>

#include "core/loader_records.h"
#include "loaders/base_data_loader.h"

namespace PDFLoader {

// Loads ".pdf" files: one record per file, named by the file's stem, holding
// one UTF-8 string per page in page order (an empty string for a page
// without text). extractContentLimit is a page limit: 0 takes every page, N
// the first N, and more pages than the document has is an error. Each worker
// initialises the PDF library when it starts and releases it when it ends;
// without workers every InsertDataToExtract call does so around its batch.
class PDFLoader : public DataLoader::BaseDataLoader {
 public:
  // Starts numThreads workers, then loads filePaths as InsertDataToExtract does.
  PDFLoader(const std::vector<RAGLibrary::DataExtractRequestStruct>& filePaths, const unsigned int& numThreads);
  ~PDFLoader() override;

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override;

  // Extracts one file and appends its record, printing "Number of pages: N".
  // Throws RagException (its text also on standard error): "Failed to open
  // PDF file" (not a readable PDF, damaged, or protected by a password), "End
  // page limit is bigger than total page size", "Failed to load page",
  // "Failed to load text page", "File path holds a NUL byte: <path>" (nothing
  // opened); no record is appended then.
  void ExtractPdfText(const RAGLibrary::DataExtractRequestStruct& request);

 private:
  // Serialises this loader's PDF library calls (one document is never read
  // by two threads at once) and its appends to loadedData.
  std::mutex loaderMutex;
};

}  // namespace PDFLoader
