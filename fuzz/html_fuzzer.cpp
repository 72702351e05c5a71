// HTML pages through the web loader's text walk, and through the capped
// reader and the parse estimate on their own (with limits small enough that
// short inputs pass them): any bytes give the text lines, nothing (no body
// element), or a RagException.

#include <cstdint>
#include <string>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "loaders/html_text_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const std::string html(quillmark_fuzz::AsText(data, size));
    WebLoader::HtmlParseStaysWithin(html, {2000, 8});
    WebLoader::CappedBodyTextLines(html);
    WebLoader::BodyTextLines(html);
  } catch (const RAGLibrary::RagException&) {
  }
  return 0;
}
