#include "platform/bert_normalizer.h"

#include <algorithm>

#include "platform/unicode_classes.h"

namespace tokenizers {
namespace {

bool IsAscii(const std::u32string& text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

// Drops NUL, U+FFFD and control characters; every whitespace becomes a space.
// Removal comes first, so controls that are also whitespace (VT, FF, NEL) vanish.
void CleanText(std::u32string& text) {
  std::size_t out = 0;
  for (const char32_t c : text) {
    if (c == 0 || c == 0xFFFD || IsBertControl(c)) continue;
    text[out++] = IsBertWhitespace(c) ? U' ' : c;
  }
  text.resize(out);
}

void SpaceOutChineseChars(std::u32string& text) {
  if (std::none_of(text.begin(), text.end(), IsChineseChar)) return;
  std::u32string spaced;
  spaced.reserve(text.size() * 2);
  for (const char32_t c : text) {
    if (IsChineseChar(c)) {
      spaced.push_back(U' ');
      spaced.push_back(c);
      spaced.push_back(U' ');
    } else {
      spaced.push_back(c);
    }
  }
  text = std::move(spaced);
}

void StripAccents(std::u32string& text) {
  // ASCII text is its own decomposition and holds no marks.
  if (IsAscii(text)) return;
  text = CanonicalDecomposition(text);
  std::erase_if(text, IsNonspacingMark);
}

void Lowercase(std::u32string& text) {
  constexpr char32_t kDottedCapitalI = 0x130;
  if (std::find(text.begin(), text.end(), kDottedCapitalI) == text.end()) {
    for (char32_t& c : text) c = SimpleLowercase(c);
    return;
  }
  // U+0130 is the one character whose lowercase form is two code points.
  std::u32string lower;
  lower.reserve(text.size() + 8);
  for (const char32_t c : text) {
    if (c == kDottedCapitalI) {
      lower.push_back(U'i');
      lower.push_back(0x307);
    } else {
      lower.push_back(SimpleLowercase(c));
    }
  }
  text = std::move(lower);
}

}  // namespace

std::u32string BertNormalizer::Normalize(std::u32string text) const {
  if (options_.clean_text) CleanText(text);
  if (options_.handle_chinese_chars) SpaceOutChineseChars(text);
  if (options_.strip_accents) StripAccents(text);
  if (options_.lowercase) Lowercase(text);
  return text;
}

}  // namespace tokenizers
