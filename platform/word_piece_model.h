#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

// The "WordPiece" model entry of tokenizer.json.
struct WordPieceOptions {
  std::unordered_map<std::string, int32_t> vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  std::size_t max_input_chars_per_word = 100;
};

// Third stage: greedy longest-match-first split of one word into vocabulary
// pieces; later pieces carry the continuing-subword prefix. Immutable;
// thread-safe.
class WordPieceModel {
 public:
  explicit WordPieceModel(WordPieceOptions options);

  // Appends the ids of word. A word longer than max_input_chars_per_word
  // code points, or one the vocabulary cannot cover, becomes the unknown
  // token alone. Throws RagException when that token is not in the vocabulary.
  void Tokenize(std::u32string_view word, std::vector<int32_t>& ids) const;

  std::optional<int32_t> TokenToId(std::string_view token) const;

  // The vocabulary entry of id, or nullptr.
  const std::string* IdToToken(int32_t id) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Vocabulary = std::unordered_map<std::string, int32_t, StringHash, std::equal_to<>>;

  int32_t UnknownId() const;

  Vocabulary vocab_;
  // Entries that start with the prefix, keyed without it, so a piece inside a
  // word is looked up without building a new string.
  Vocabulary continuations_;
  std::unordered_map<int32_t, std::string> tokens_by_id_;
  std::string unk_token_;
  std::optional<int32_t> unk_id_;
  std::size_t max_input_chars_per_word_;
};

}  // namespace tokenizers
