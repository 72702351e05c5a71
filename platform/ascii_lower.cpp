/*
 * Lowercases bytes A-Z only; UTF-8 lead and continuation bytes never fall in that range.
 */
#include "platform/ascii_lower.h"

namespace platform {

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace platform
