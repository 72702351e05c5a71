/*
 * Turns the WordPiece options into lookup tables and splits one word into vocabulary ids by greedy
 * longest match. The constructor fills three maps from the one vocabulary: whole tokens, tokens
 * stripped of the continuing prefix, and id back to token. Tokenize searches the first map for the
 * opening piece of a word and the second for every later piece. It falls back on the unknown id
 * through UnknownId, which throws only when a word actually needs it.
 */
#include "platform/word_piece_model.h"

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "platform/unicode_classes.h"

namespace tokenizers {

WordPieceModel::WordPieceModel(WordPieceOptions options)
    : unk_token_(std::move(options.unk_token)), max_input_chars_per_word_(options.max_input_chars_per_word) {
  const std::string& prefix = options.continuing_subword_prefix;
  vocab_.reserve(options.vocab.size());
  // The token is read for the two lookups before it is moved into vocab_, so the move has to stay
  // last. With an empty prefix every token also lands in continuations_. Of two tokens sharing an
  // id, tokens_by_id_ keeps whichever the iteration meets first, because emplace does not
  // overwrite.
  for (auto& [token, id] : options.vocab) {
    tokens_by_id_.emplace(id, token);
    if (token.starts_with(prefix)) continuations_.emplace(token.substr(prefix.size()), id);
    vocab_.emplace(std::move(token), id);
  }
  // A missing unknown token still builds the model; the error is deferred to the first word that
  // needs it.
  if (auto it = vocab_.find(unk_token_); it != vocab_.end()) unk_id_ = it->second;
}

void WordPieceModel::Tokenize(std::u32string_view word, std::vector<int32_t>& ids) const {
  // The limit counts code points, not UTF-8 bytes.
  if (word.size() > max_input_chars_per_word_) {
    ids.push_back(UnknownId());
    return;
  }
  std::string utf8;
  AppendUtf8(word, utf8);
  // Where this word's ids begin, so that a failure can drop the pieces already pushed.
  const std::size_t first = ids.size();
  std::size_t start = 0;
  while (start < utf8.size()) {
    // Example: with "play" and "##ing" in the vocabulary, "playing" matches "play" in vocab_,
    // which leaves end at 4. Start then moves to 4 and "ing" is looked up in continuations_.
    const Vocabulary& pieces = start == 0 ? vocab_ : continuations_;
    std::size_t end = utf8.size();
    bool found = false;
    while (start < end) {
      if (auto it = pieces.find(std::string_view(utf8).substr(start, end - start)); it != pieces.end()) {
        ids.push_back(it->second);
        found = true;
        break;
      }
      // Shorten by one whole character, never inside a UTF-8 sequence.
      do {
        // Steps back past continuation bytes (10xxxxxx) to the start of the previous character.
        --end;
      } while (end > start && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80);
    }
    // No prefix of the rest matched, so the pieces of this word are discarded and the whole word
    // becomes the unknown id.
    if (!found) {
      ids.resize(first);
      ids.push_back(UnknownId());
      return;
    }
    start = end;
  }
}

std::optional<int32_t> WordPieceModel::TokenToId(std::string_view token) const {
  if (auto it = vocab_.find(token); it != vocab_.end()) return it->second;
  return std::nullopt;
}

const std::string* WordPieceModel::IdToToken(int32_t id) const {
  auto it = tokens_by_id_.find(id);
  return it == tokens_by_id_.end() ? nullptr : &it->second;
}

int32_t WordPieceModel::UnknownId() const {
  if (!unk_id_) {
    throw RAGLibrary::RagException(
        fmt::format("WordPiece encode: the unknown token '{}' is not in the vocabulary", unk_token_));
  }
  return *unk_id_;
}

}  // namespace tokenizers
