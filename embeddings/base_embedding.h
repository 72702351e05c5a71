#pragma once

#include <string>
#include <vector>

#include "core/document_records.h"
#include "embeddings/i_base_embedding.h"

namespace Embedding {

// Implements ProcessDocument and the parallel ProcessDocuments once for every
// embedder; a concrete embedder supplies only GenerateEmbeddings.
class BaseEmbedding : public IBaseEmbedding {
 public:
  std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) override = 0;

  // Calls the virtual GenerateEmbeddings with document.pageContent and
  // replaces document.embeddings with the result; its exceptions pass on.
  Embedding::Document ProcessDocument(Embedding::Document document) override;

  // Runs the virtual ProcessDocument on maxWorkers worker tasks, one call at a
  // time, and returns the results in completion order (input order with one
  // worker). Every worker is joined before the call returns; the first
  // failure of a ProcessDocument call is then rethrown. maxWorkers outside
  // 1..1024 throws RagException. The caller's list is never changed.
  std::vector<Embedding::Document> ProcessDocuments(std::vector<Embedding::Document> documents,
                                                    const int& maxWorkers) override;

  virtual ~BaseEmbedding() = default;
};

}  // namespace Embedding
