/*
 * Finds added tokens in text through two pattern sets, one matched against raw text and one
 * against normalised text, and keeps a map from id to content. The constructor takes each token's
 * id from the model's vocabulary when the content is there. It normalises the content if the token
 * asks for it and records it by id. Only a non-empty content goes into its set. AddPattern keeps
 * each set longest first, along with the distinct first code points. Split uses those first code
 * points to jump to candidate positions, then cuts the text into plain stretches and token hits.
 */
#include "platform/added_vocabulary.h"

#include <algorithm>

#include "platform/bert_normalizer.h"
#include "platform/unicode_classes.h"
#include "platform/word_piece_model.h"

namespace tokenizers {

AddedVocabulary::AddedVocabulary(const std::vector<AddedToken>& tokens, const BertNormalizer* normalizer,
                                 const WordPieceModel& model) {
  for (const AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    // For example, a token whose content the model lists as id 101 gets 101, whatever id the file
    // gave it.
    const int32_t id = model.TokenToId(token.content).value_or(token.id);
    std::u32string content = DecodeUtf8(token.content);
    if (token.normalized && normalizer != nullptr) content = normalizer->Normalize(std::move(content));
    // A normalised token reads back in its normalised form, as in the reference library.
    std::string text;
    AppendUtf8(content, text);
    contents_by_id_.emplace(id, std::move(text));
    // A token that normalises to nothing can still be read back by id but is never matched;
    // AddPattern relies on content[0] existing.
    if (content.empty()) continue;
    Pattern pattern{std::move(content), id, token.single_word, token.lstrip, token.rstrip};
    AddPattern(token.normalized ? normalized_ : raw_, std::move(pattern));
  }
}

void AddedVocabulary::SplitRaw(std::u32string_view text, std::vector<TextPiece>& pieces) const {
  Split(raw_, text, pieces);
}

void AddedVocabulary::SplitNormalized(std::u32string_view text, std::vector<TextPiece>& pieces) const {
  Split(normalized_, text, pieces);
}

const std::string* AddedVocabulary::IdToToken(int32_t id) const {
  auto it = contents_by_id_.find(id);
  return it == contents_by_id_.end() ? nullptr : &it->second;
}

void AddedVocabulary::AddPattern(PatternSet& set, Pattern pattern) {
  auto same = [&](const Pattern& p) { return p.content == pattern.content; };
  if (std::any_of(set.patterns.begin(), set.patterns.end(), same)) return;  // the first entry wins
  if (set.first_chars.find(pattern.content[0]) == std::u32string::npos) set.first_chars.push_back(pattern.content[0]);
  auto longer = [&](const Pattern& p) { return p.content.size() >= pattern.content.size(); };
  // This inserts before the first strictly shorter pattern, so equal lengths keep their order:
  // with lengths 5, 3, 3, a new 3 goes after both 3s.
  auto at = std::find_if_not(set.patterns.begin(), set.patterns.end(), longer);
  set.patterns.insert(at, std::move(pattern));
}

// Leftmost-longest, non-overlapping matches, scanned left to right. A
// single-word token touching a word character is no match; lstrip and rstrip
// pull neighbouring whitespace into the token.
void AddedVocabulary::Split(const PatternSet& set, std::u32string_view text, std::vector<TextPiece>& pieces) {
  std::size_t piece_start = 0;
  std::size_t search = 0;
  while (!set.patterns.empty() && search < text.size()) {
    std::size_t at = text.find_first_of(set.first_chars, search);
    const Pattern* hit = nullptr;
    // Positions are tried left to right, and at each position the first pattern that fits is the
    // longest one.
    for (; at != std::u32string_view::npos; at = text.find_first_of(set.first_chars, at + 1)) {
      for (const Pattern& p : set.patterns) {
        if (text.substr(at).starts_with(p.content)) {
          hit = &p;
          break;
        }
      }
      if (hit != nullptr) break;
    }
    if (hit == nullptr) break;
    std::size_t start = at;
    std::size_t stop = at + hit->content.size();
    search = stop;
    if (hit->single_word) {
      const bool word_before = start > 0 && IsWordCharacter(text[start - 1]);
      const bool word_after = stop < text.size() && IsWordCharacter(text[stop]);
      // A rejected hit is skipped: search has already moved past it, and its text stays part of
      // the current plain piece.
      if (word_before || word_after) continue;
    }
    if (hit->lstrip) {
      std::size_t new_start = start;
      while (new_start > 0 && IsBertWhitespace(text[new_start - 1])) --new_start;
      // The clamp stops the stripped whitespace from reaching back into a piece that has already
      // been emitted.
      start = std::max(new_start, piece_start);  // an earlier token may have taken those spaces
    }
    if (hit->rstrip) {
      while (stop < text.size() && IsBertWhitespace(text[stop])) ++stop;
      search = stop;
    }
    // Text between the previous cut and this token becomes an untagged piece; adjacent tokens
    // produce none.
    if (piece_start < start) pieces.push_back({text.substr(piece_start, start - piece_start), std::nullopt});
    pieces.push_back({text.substr(start, stop - start), hit->id});
    piece_start = stop;
  }
  if (piece_start < text.size()) pieces.push_back({text.substr(piece_start), std::nullopt});
}

}  // namespace tokenizers
