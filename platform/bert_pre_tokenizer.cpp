/*
 * Walks the text once, cutting at each whitespace or punctuation code point. For example, "a, b"
 * yields "a", ",", "b".
 */
#include "platform/bert_pre_tokenizer.h"

#include "platform/unicode_classes.h"

namespace tokenizers {

void BertPreTokenizer::Split(std::u32string_view text, std::vector<std::u32string_view>& words) const {
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t c = text[i];
    const bool space = IsBertWhitespace(c);
    if (!space && !IsBertPunctuation(c)) continue;
    // Only a non-empty word before the cut is pushed, so runs of spaces yield no empty words.
    if (i > word_start) words.push_back(text.substr(word_start, i - word_start));
    if (!space) words.push_back(text.substr(i, 1));
    word_start = i + 1;
  }
  if (text.size() > word_start) words.push_back(text.substr(word_start));
}

}  // namespace tokenizers
