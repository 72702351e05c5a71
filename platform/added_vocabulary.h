#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

class BertNormalizer;
class WordPieceModel;

// One entry of "added_tokens" in tokenizer.json.
struct AddedToken {
  std::string content;
  int32_t id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
};

// A stretch of text, or an added token found in the text (token_id set).
struct TextPiece {
  std::u32string_view text;
  std::optional<int32_t> token_id;
};

// Finds added tokens (such as [CLS] or [MASK]) inside a text before the
// other stages see it, so they always encode as themselves. Tokens marked
// "normalized" are looked for in the normalised text, the others in the raw
// text. Immutable; thread-safe.
class AddedVocabulary {
 public:
  // normalizer may be null (a file without normalizer). A token whose content
  // is in model's vocabulary takes that id, as the reference library does.
  AddedVocabulary(const std::vector<AddedToken>& tokens, const BertNormalizer* normalizer,
                  const WordPieceModel& model);

  // Appends the pieces of raw text: raw-matched tokens split out.
  void SplitRaw(std::u32string_view text, std::vector<TextPiece>& pieces) const;
  // Appends the pieces of normalised text: normalised-matched tokens split out.
  void SplitNormalized(std::u32string_view text, std::vector<TextPiece>& pieces) const;

  bool HasRawTokens() const { return !raw_.patterns.empty(); }
  bool HasNormalizedTokens() const { return !normalized_.patterns.empty(); }

  // The content of the added token with this id, or nullptr.
  const std::string* IdToToken(int32_t id) const;

 private:
  struct Pattern {
    std::u32string content;
    int32_t id;
    bool single_word;
    bool lstrip;
    bool rstrip;
  };
  struct PatternSet {
    std::vector<Pattern> patterns;  // longest first, so the first hit is the longest
    std::u32string first_chars;
  };

  static void AddPattern(PatternSet& set, Pattern pattern);
  static void Split(const PatternSet& set, std::u32string_view text, std::vector<TextPiece>& pieces);

  PatternSet raw_;
  PatternSet normalized_;
  std::unordered_map<int32_t, std::string> contents_by_id_;
};

}  // namespace tokenizers
