// The cleaner with any patterns: first line "d c" (how many default and
// custom patterns, 0 to 3 each; d = 0 selects the built-ins), then one
// pattern per line, then the text. Cleaned text or a RagException naming the
// pattern that does not compile.

#include <cstdint>
#include <string>
#include <vector>

#include "chunking/content_cleaner.h"
#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = quillmark_fuzz::AsText(data, size);
  const std::vector<std::string> head = quillmark_fuzz::Fields(input, 3);
  const auto defaults = static_cast<std::size_t>(quillmark_fuzz::Number(head[0].substr(0, head[0].find(' ')), 0, 3, 0));
  const std::size_t space = head[0].find(' ');
  const auto customs = static_cast<std::size_t>(
      quillmark_fuzz::Number(space == std::string::npos ? "" : head[0].substr(space + 1), 0, 3, 1));
  const std::vector<std::string> fields = quillmark_fuzz::Fields(input, 2 + defaults + customs);
  const std::vector<std::string> default_patterns(fields.begin() + 1, fields.begin() + 1 + defaults);
  const std::vector<std::string> custom_patterns(fields.begin() + 1 + defaults, fields.end() - 1);
  const std::string& text = fields.back();
  try {
    CleanData::ContentCleaner cleaner(default_patterns);
    cleaner.CleanText(text, custom_patterns);
    RAGLibrary::Document doc;
    doc.page_content = text;
    const auto cleaned = cleaner.ProcessDocuments({doc, doc, RAGLibrary::Document()}, custom_patterns, 2);
    if (cleaned.size() != 3) __builtin_trap();
  } catch (const RAGLibrary::RagException&) {
  }
  return 0;
}
