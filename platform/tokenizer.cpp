/*
 * Turns text into ids through fixed stages held in Impl: UTF-8 decoding, splitting out added
 * tokens matched on the raw text, normalising what is left, splitting out added tokens matched on
 * the normalised text, splitting into words, and WordPiece per word. Then come truncation and the
 * post-processor's special ids. Padding comes last, in Encode and EncodeBatch, so that it can span
 * a whole batch. Impl is built once by FromBlobJSON and only read afterwards, and IdToToken looks
 * in the added vocabulary before the model's.
 */
#include "platform/tokenizer.h"

#include <optional>
#include <string_view>

#include "platform/added_vocabulary.h"
#include "platform/bert_normalizer.h"
#include "platform/bert_pre_tokenizer.h"
#include "platform/sequence_limits.h"
#include "platform/template_post_processor.h"
#include "platform/tokenizer_config.h"
#include "platform/unicode_classes.h"
#include "platform/word_piece_model.h"

namespace tokenizers {

// The stages, built once from the file and never changed afterwards.
struct Tokenizer::Impl {
  // Members are built in their declaration order, so normalizer and model exist before added is
  // given a pointer to the one and the other itself; moving added above them would hand it unbuilt
  // members. pre_tokenizer is default-built and only used when bert_pre_tokenizer is set.
  explicit Impl(TokenizerConfig config)
      : normalizer(config.normalizer ? std::optional<BertNormalizer>(std::in_place, *config.normalizer)
                                     : std::nullopt),
        model(std::move(config.model)),
        // Normalised added tokens are matched in their normalised form.
        added(config.added_tokens, normalizer ? &*normalizer : nullptr, model),
        post_processor(std::move(config.ids_before), std::move(config.ids_after)),
        truncation(config.truncation),
        padding(config.padding),
        bert_pre_tokenizer(config.bert_pre_tokenizer) {}

  // Ids of one text with special tokens, truncated, not yet padded.
  std::vector<int32_t> EncodeUnpadded(const std::string& text) const;
  void EncodeNormalizedPiece(std::u32string_view piece, std::vector<int32_t>& ids) const;

  std::optional<BertNormalizer> normalizer;
  WordPieceModel model;
  AddedVocabulary added;
  TemplatePostProcessor post_processor;
  std::optional<TruncationOptions> truncation;
  std::optional<PaddingOptions> padding;
  bool bert_pre_tokenizer;
  BertPreTokenizer pre_tokenizer;
};

// Appends the WordPiece ids of one normalised piece that holds no added token.
void Tokenizer::Impl::EncodeNormalizedPiece(std::u32string_view piece, std::vector<int32_t>& ids) const {
  std::vector<std::u32string_view> words;
  // With the pre-tokenizer the piece is split into words; without it the whole piece is one word,
  // and an empty piece gives no word and so no ids.
  if (bert_pre_tokenizer) {
    pre_tokenizer.Split(piece, words);
  } else if (!piece.empty()) {
    words.push_back(piece);
  }
  for (const std::u32string_view word : words) model.Tokenize(word, ids);
}

std::vector<int32_t> Tokenizer::Impl::EncodeUnpadded(const std::string& text) const {
  const std::u32string code_points = DecodeUtf8(text);
  std::vector<TextPiece> raw_pieces;
  // When no added token is matched on raw text, the whole text is one piece with no id.
  if (added.HasRawTokens()) {
    added.SplitRaw(code_points, raw_pieces);
  } else {
    raw_pieces.push_back({code_points, std::nullopt});
  }
  std::vector<int32_t> ids;
  std::vector<TextPiece> normalized_pieces;
  for (const TextPiece& raw : raw_pieces) {
    // A raw added token gives its id directly and is never normalised, so its text keeps its exact
    // form.
    if (raw.token_id) {
      ids.push_back(*raw.token_id);
      continue;
    }
    // Each raw piece is normalised on its own, so normalisation never reaches across a raw added
    // token.
    const std::u32string normalized =
        normalizer ? normalizer->Normalize(std::u32string(raw.text)) : std::u32string(raw.text);
    if (!added.HasNormalizedTokens()) {
      EncodeNormalizedPiece(normalized, ids);
      continue;
    }
    // Reused for each raw piece; cleared so no piece of the previous one is encoded twice.
    normalized_pieces.clear();
    added.SplitNormalized(normalized, normalized_pieces);
    for (const TextPiece& piece : normalized_pieces) {
      if (piece.token_id) {
        ids.push_back(*piece.token_id);
      } else {
        EncodeNormalizedPiece(piece.text, ids);
      }
    }
  }
  // Truncation runs before the special ids exist and is told how many the post-processor will add;
  // the config parser refuses a max_length below that count.
  if (truncation) Truncate(ids, post_processor.AddedCount(), *truncation);
  return post_processor.Apply(ids);
}

std::unique_ptr<Tokenizer> Tokenizer::FromBlobJSON(const std::string& json_blob) {
  // The config is parsed and checked in full before any Impl is made, so a refused file throws and
  // builds nothing.
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::make_unique<Impl>(ParseTokenizerConfig(json_blob))));
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tokenizer::~Tokenizer() = default;

std::vector<int32_t> Tokenizer::Encode(const std::string& text) const {
  // One text is padded as a one-sequence batch, so Encode and EncodeBatch share one padding path.
  std::vector<std::vector<int32_t>> one{impl_->EncodeUnpadded(text)};
  if (impl_->padding) Pad(one, *impl_->padding);
  return std::move(one.front());
}

std::vector<std::vector<int32_t>> Tokenizer::EncodeBatch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<int32_t>> batch;
  batch.reserve(texts.size());
  // Each text is encoded on its own; only padding looks across the batch.
  for (const std::string& text : texts) batch.push_back(impl_->EncodeUnpadded(text));
  if (impl_->padding) Pad(batch, *impl_->padding);
  return batch;
}

std::string Tokenizer::IdToToken(int32_t id) const {
  // An id held by both the added vocabulary and the model gives the added token's text.
  if (const std::string* token = impl_->added.IdToToken(id)) return *token;
  if (const std::string* token = impl_->model.IdToToken(id)) return *token;
  return {};
}

}  // namespace tokenizers
