#pragma once

#include <string>
#include <vector>

#include "core/document_records.h"

namespace Embedding {

// The interface of every embedder: a vector for some text, one document or
// many. Declares no virtual destructor: owners release an embedder as the
// type they created.
class IBaseEmbedding {
 public:
  // The embedding of the given text pieces.
  virtual std::vector<float> GenerateEmbeddings(const std::vector<std::string>& text) = 0;
  // document with its embeddings replaced.
  virtual Embedding::Document ProcessDocument(Embedding::Document document) = 0;
  // One processed document per input, in completion order.
  virtual std::vector<Embedding::Document> ProcessDocuments(std::vector<Embedding::Document> documents,
                                                            const int& maxWorkers) = 0;
};

}  // namespace Embedding
