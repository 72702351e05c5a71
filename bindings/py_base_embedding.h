#pragma once

#include <string>
#include <vector>

#include "bindings/trampoline.h"
#include "embeddings/base_embedding.h"

// Lets Python subclasses of BaseEmbedding supply GenerateEmbeddings (pure)
// and override ProcessDocument and ProcessDocuments (native otherwise). May
// run on embedder workers, so every lookup takes the GIL.
class PyBaseEmbedding : public Embedding::BaseEmbedding {
 public:
  PyBaseEmbedding() = default;

  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override {
    QUILLMARK_OVERRIDE_PURE("Embedding::BaseEmbedding", std::vector<float>, Embedding::BaseEmbedding,
                            GenerateEmbeddings, text);
  }

  Embedding::Document ProcessDocument(Embedding::Document document) override {
    QUILLMARK_OVERRIDE(Embedding::Document, Embedding::BaseEmbedding, ProcessDocument, document);
  }

  std::vector<Embedding::Document> ProcessDocuments(std::vector<Embedding::Document> documents,
                                                    const int& maxWorkers) override {
    QUILLMARK_OVERRIDE(std::vector<Embedding::Document>, Embedding::BaseEmbedding, ProcessDocuments, documents,
                       maxWorkers);
  }
};
