#pragma once

#include <string>
#include <vector>

#include "bindings/trampoline.h"
#include "embeddings/i_base_embedding.h"

// Lets Python subclasses of IBaseEmbedding supply every operation; each one
// is pure here. May run on embedder workers, so every lookup takes the GIL.
class PyIBaseEmbedding : public Embedding::IBaseEmbedding {
 public:
  PyIBaseEmbedding() = default;

  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override {
    QUILLMARK_OVERRIDE_PURE("Embedding::IBaseEmbedding", std::vector<float>, Embedding::IBaseEmbedding,
                            GenerateEmbeddings, text);
  }

  Embedding::Document ProcessDocument(Embedding::Document document) override {
    QUILLMARK_OVERRIDE_PURE("Embedding::IBaseEmbedding", Embedding::Document, Embedding::IBaseEmbedding,
                            ProcessDocument, document);
  }

  std::vector<Embedding::Document> ProcessDocuments(std::vector<Embedding::Document> documents,
                                                    const int& maxWorkers) override {
    QUILLMARK_OVERRIDE_PURE("Embedding::IBaseEmbedding", std::vector<Embedding::Document>,
                            Embedding::IBaseEmbedding, ProcessDocuments, documents, maxWorkers);
  }
};
