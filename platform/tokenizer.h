#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tokenizers {

// A BERT-family tokenizer built from the text of a HuggingFace
// tokenizer.json: normalizer, pre-tokenizer, WordPiece model and
// post-processor, with the file's truncation and padding. Immutable once
// built, so one tokenizer may encode on several threads at once.
class Tokenizer {
 public:
  // Throws RAGLibrary::RagException naming what is malformed or unsupported
  // (a model type, normalizer, pre-tokenizer or post-processor this layer
  // does not implement); never builds a tokenizer that would encode wrongly.
  static std::unique_ptr<Tokenizer> FromBlobJSON(const std::string& json_blob);

  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Ids of one text, special tokens included, truncated and padded as the
  // file says.
  std::vector<int32_t> Encode(const std::string& text) const;

  // One id sequence per text, in input order; batch padding applies across the batch.
  std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>& texts) const;

  // The vocabulary entry of id; an empty text for an id outside the vocabulary.
  std::string IdToToken(int32_t id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tokenizers
