#pragma once

#include <string>

namespace tokenizers {

// The flags of a "BertNormalizer" entry in tokenizer.json.
struct BertNormalizerOptions {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = false;  // already resolved: a null in the file follows lowercase
  bool lowercase = true;
};

// First stage of the pipeline: cleans, spaces out CJK ideographs, strips
// accents and lowercases, in that order, each as its flag says. Immutable;
// thread-safe.
class BertNormalizer {
 public:
  explicit BertNormalizer(const BertNormalizerOptions& options) : options_(options) {}

  // Returns the normalised form of text (code points in, code points out).
  std::u32string Normalize(std::u32string text) const;

 private:
  BertNormalizerOptions options_;
};

}  // namespace tokenizers
