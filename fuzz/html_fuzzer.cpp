// HTML pages through the web loader's text walk: any bytes give the text
// lines, nothing (no body element), or a RagException.

#include <cstdint>
#include <string>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "loaders/html_text_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    WebLoader::BodyTextLines(std::string(quillmark_fuzz::AsText(data, size)));
  } catch (const RAGLibrary::RagException&) {
  }
  return 0;
}
