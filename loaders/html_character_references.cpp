/*
 * Decodes HTML character references in one left-to-right pass. DecodeCharacterReferences copies
 * the text between '&' characters unchanged. It hands "&#" to the numeric decoder and '&' plus a
 * letter or digit to the named lookup, and writes a literal '&' whenever a decoder consumes
 * nothing. Numeric references are appended as UTF-8, named ones as the table's text.
 */
#include "loaders/html_character_references.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/unicode_classes.h"

namespace WebLoader {

namespace {

struct NamedReference {
  std::string_view name;  // without '&'
  std::string_view text;
};

// Must stay sorted by name, since NamedReferenceAt searches it with std::lower_bound.
constexpr NamedReference kNamedReferences[] = {
#include "loaders/html_entity_table.inc"
};
// At most this many characters after '&' are ever tried as a name.
constexpr std::size_t kLongestName = 32;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What 0x80-0x9F stand for in a numeric reference (Windows-1252); 0 where unchanged.
constexpr char16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Decodes "&#..." at text[at]; returns the length consumed, 0 when it is no reference.
std::size_t NumericReference(std::string_view text, std::size_t at, std::string& out) {
  // text[at] is '&' and text[at + 1] is '#'; an 'x' or 'X' after them switches to hexadecimal
  // digits.
  std::size_t i = at + 2;
  const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  const std::size_t digits_start = i;
  std::uint32_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    value = value * (hex ? 16 : 10) + digit;
    // Clamped just past the Unicode range so that further digits cannot wrap the 32-bit value:
    // "&#99999999999" stays at 0x110000 after each later digit and ends as U+FFFD.
    if (value > 0x10FFFF) overflow = true, value = 0x110000;
  }
  // "&#;" and "&#x" carry no digits and give 0, so the caller writes '&' literally and copies the
  // rest as text.
  if (i == digits_start) return 0;
  // The ';' is optional and consumed only when present.
  if (i < text.size() && text[i] == ';') ++i;
  char32_t c = value;
  if (overflow || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    c = 0xFFFD;
  } else if (c >= 0x80 && c <= 0x9F && kWindows1252[c - 0x80] != 0) {
    c = kWindows1252[c - 0x80];
  }
  tokenizers::AppendUtf8(std::u32string_view(&c, 1), out);
  return i - at;
}

// Decodes a named reference at text[at] ('&'); returns the length consumed, 0 when none.
std::size_t NamedReferenceAt(std::string_view text, std::size_t at, bool in_attribute, std::string& out) {
  // The window is kLongestName characters, fewer near the end of text.
  const std::string_view rest = text.substr(at + 1, kLongestName);
  // Longest match first: each shorter prefix is looked up in turn, so the characters after a
  // shorter match are copied later as ordinary text.
  for (std::size_t length = rest.size(); length > 0; --length) {
    const std::string_view candidate = rest.substr(0, length);
    auto found = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), candidate,
                                  [](const NamedReference& r, std::string_view name) { return r.name < name; });
    if (found == std::end(kNamedReferences) || found->name != candidate) continue;
    const std::size_t after = at + 1 + length;
    // In an attribute, a match without its own ';' is refused when a letter, digit or '=' follows,
    // and the whole reference stays as written.
    if (in_attribute && candidate.back() != ';' && after < text.size() &&
        (text[after] == '=' || IsAsciiAlnum(text[after]))) {
      return 0;
    }
    out += found->text;
    // The count covers the '&' as well as the name.
    return 1 + length;
  }
  return 0;
}

}  // namespace

std::string DecodeCharacterReferences(std::string_view text, bool in_attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(i, amp - i));
    std::size_t consumed = 0;
    // Only "&#" goes to the numeric decoder; '&' at the very end of text takes neither branch.
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
      consumed = NumericReference(text, amp, out);
    } else if (amp + 1 < text.size() && IsAsciiAlnum(text[amp + 1])) {
      consumed = NamedReferenceAt(text, amp, in_attribute, out);
    }
    // Nothing decoded: the '&' is copied as is and scanning resumes right after it.
    if (consumed == 0) {
      out += '&';
      consumed = 1;
    }
    i = amp + consumed;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace WebLoader
