#pragma once

#include <string>
#include <string_view>

namespace WebLoader {

// Decodes the character references of HTML text as a browser does: named
// references by the longest name the HTML table knows (the legacy names
// without ';' included), decimal and hexadecimal ones with the standard
// replacements (NUL, surrogates and values beyond U+10FFFF become U+FFFD;
// 0x80-0x9F are read as Windows-1252). In an attribute value a named
// reference without ';' followed by '=' or a letter or digit stays as written.
std::string DecodeCharacterReferences(std::string_view text, bool in_attribute);

}  // namespace WebLoader
