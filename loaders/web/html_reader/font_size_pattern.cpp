#include "loaders/web/html_reader/font_size_pattern.h"

namespace WebLoader {

namespace {

// Built when the library is loaded.
const re2::RE2 fontSizePattern(R"(font-size:\s*([\d\.]+\w+%?);?)");

}  // namespace

const re2::RE2& FontSizePattern() { return fontSizePattern; }

}  // namespace WebLoader
