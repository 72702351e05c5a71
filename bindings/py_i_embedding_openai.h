#pragma once

#include <string>
#include <vector>

#include "bindings/trampoline.h"
#include "embeddings/i_embedding_openai.h"

// Lets Python subclasses of IEmbeddingOpenAI supply GenerateEmbeddings and
// SetAPIKey (pure) and override ProcessDocument and ProcessDocuments (the
// BaseEmbedding versions otherwise). May run on embedder workers, so every
// lookup takes the GIL.
class PyIEmbeddingOpenAI : public EmbeddingOpenAI::IEmbeddingOpenAI {
 public:
  PyIEmbeddingOpenAI() = default;

  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override {
    QUILLMARK_OVERRIDE_PURE("EmbeddingOpenAI::IEmbeddingOpenAI", std::vector<float>,
                            EmbeddingOpenAI::IEmbeddingOpenAI, GenerateEmbeddings, text);
  }

  Embedding::Document ProcessDocument(Embedding::Document document) override {
    // The overridden name resolves to Embedding::BaseEmbedding's implementation;
    // the lookup must name the registered class.
    QUILLMARK_OVERRIDE(Embedding::Document, EmbeddingOpenAI::IEmbeddingOpenAI, ProcessDocument, document);
  }

  std::vector<Embedding::Document> ProcessDocuments(std::vector<Embedding::Document> documents,
                                                    const int& maxWorkers) override {
    QUILLMARK_OVERRIDE(std::vector<Embedding::Document>, EmbeddingOpenAI::IEmbeddingOpenAI, ProcessDocuments,
                       documents, maxWorkers);
  }

  void SetAPIKey(const std::string& apiKey) override {
    QUILLMARK_OVERRIDE_PURE("EmbeddingOpenAI::IEmbeddingOpenAI", void, EmbeddingOpenAI::IEmbeddingOpenAI,
                            SetAPIKey, apiKey);
  }
};
