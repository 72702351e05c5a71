// PDF files through the PDF loader (no workers: the file is read on the
// calling thread, between the library's initialisation and release): any file
// gives one record of its pages or one RagException.

#include <cstdint>
#include <string>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "loaders/pdf_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmark_fuzz::InputFile file(".pdf");
  const std::string& path = file.Write(data, size);
  PDFLoader::PDFLoader loader({}, 0);
  try {
    loader.InsertDataToExtract({RAGLibrary::DataExtractRequestStruct(path, 0)});
  } catch (const RAGLibrary::RagException&) {
    return 0;
  }
  const std::string stem = std::filesystem::path(path).stem().string();
  if (!loader.GetTextContent(stem)) __builtin_trap();  // no error, so there must be a record
  return 0;
}
