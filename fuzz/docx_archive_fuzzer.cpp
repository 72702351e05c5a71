// DOCX files (ZIP archives) through the DOCX loader (no workers): any file
// gives one record, a report on standard error (an archive that cannot be
// read), or one of the documented failures of the XML step (RagException,
// rapidxml's parse_error).

#include <cstdint>
#include <string>

#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "loaders/docx_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quillmark_fuzz::InputFile file(".docx");
  const std::string& path = file.Write(data, size);
  DOCXLoader::DOCXLoader loader({}, 0);
  try {
    loader.InsertDataToExtract({RAGLibrary::DataExtractRequestStruct(path, 0)});
  } catch (const RAGLibrary::RagException&) {
  } catch (const rapidxml::parse_error&) {
  }
  loader.GetTextContent(std::filesystem::path(path).stem().string());
  return 0;
}
