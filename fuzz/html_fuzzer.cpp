// HTML pages through the HTML reader's walk of gumbo's tree (the web loader
// runs it in a program of its own): any bytes give text lines, or no body,
// within the walk's caps on memory and line bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "loaders/web/html_reader/body_text_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html = quillmark_fuzz::AsText(data, size);
  std::size_t line_bytes = 0;
  WebLoader::EmitBodyTextLines(html, {std::size_t{512} << 20, &std::abort, 1 << 20, 0},
                               [&](std::string_view line) { line_bytes += line.size(); });
  if (line_bytes > (1 << 20)) std::abort();
  return 0;
}
