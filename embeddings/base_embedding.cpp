#include "embeddings/base_embedding.h"

#include <utility>

#include "core/document_worker_pool.h"

namespace Embedding {

Embedding::Document BaseEmbedding::ProcessDocument(Embedding::Document document) {
  document.embeddings = GenerateEmbeddings(document.pageContent);
  return document;
}

std::vector<Embedding::Document> BaseEmbedding::ProcessDocuments(std::vector<Embedding::Document> documents,
                                                                  const int& maxWorkers) {
  // Through the virtual table, so an override of ProcessDocument runs on the workers.
  return RAGLibrary::ProcessWithWorkerPool<Embedding::Document>(
      std::move(documents), maxWorkers,
      [this](Embedding::Document document) { return ProcessDocument(std::move(document)); });
}

}  // namespace Embedding
