/*
 * Rejects values that hold a NUL byte by throwing RagException; the message spells each NUL as
 * \x00 unless the value must stay out of it.
 */
#include "core/nul_byte_check.h"

#include <fmt/format.h>

#include "core/rag_exception.h"

namespace RAGLibrary {

std::string ShowNulBytes(std::string_view value) {
  std::string shown;
  shown.reserve(value.size());
  for (char c : value) {
    if (c == '\0') {
      shown += "\\x00";
    } else {
      shown += c;
    }
  }
  return shown;
}

void RequireNoNulByte(std::string_view value, std::string_view what, bool show_value) {
  // The common case returns at once and builds no message.
  if (value.find('\0') == std::string_view::npos) return;
  if (!show_value) throw RagException(fmt::format("{} holds a NUL byte", what));
  throw RagException(fmt::format("{} holds a NUL byte: {}", what, ShowNulBytes(value)));
}

}  // namespace RAGLibrary
