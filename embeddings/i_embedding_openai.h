#pragma once

#include <string>
#include <vector>

#include "embeddings/base_embedding.h"

namespace EmbeddingOpenAI {

// The embedder family backed by the OpenAI embeddings service: adds the key.
class IEmbeddingOpenAI : public Embedding::BaseEmbedding {
 public:
  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override = 0;
  virtual void SetAPIKey(const std::string& apiKey) = 0;
};

}  // namespace EmbeddingOpenAI
