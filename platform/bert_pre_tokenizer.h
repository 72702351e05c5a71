#pragma once

#include <string_view>
#include <vector>

namespace tokenizers {

// Second stage: splits normalised text into words at whitespace (dropped)
// and at punctuation (each punctuation character is a word of its own).
// Stateless; thread-safe.
class BertPreTokenizer {
 public:
  // Appends the words of text to words, in order; they view text's memory.
  void Split(std::u32string_view text, std::vector<std::u32string_view>& words) const;
};

}  // namespace tokenizers
