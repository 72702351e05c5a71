#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/added_vocabulary.h"
#include "platform/bert_normalizer.h"
#include "platform/sequence_limits.h"
#include "platform/word_piece_model.h"

namespace tokenizers {

// What a tokenizer.json asks for, checked: every stage is one this layer
// implements, every number is in range.
struct TokenizerConfig {
  std::optional<BertNormalizerOptions> normalizer;  // none: text is not normalised
  bool bert_pre_tokenizer = false;                  // false: the whole text is one word
  WordPieceOptions model;
  std::vector<AddedToken> added_tokens;
  std::vector<int32_t> ids_before;  // special tokens of the single-sequence template
  std::vector<int32_t> ids_after;
  std::optional<TruncationOptions> truncation;
  std::optional<PaddingOptions> padding;
};

// Parses the whole text of a tokenizer.json. Throws RAGLibrary::RagException
// naming the field for malformed JSON, and naming the stage for a model type,
// normalizer, pre-tokenizer or post-processor this layer does not implement.
// The message is always valid UTF-8: bytes of the text that are not (quoted
// by a parse error) appear as \xNN.
TokenizerConfig ParseTokenizerConfig(const std::string& json_text);

}  // namespace tokenizers
