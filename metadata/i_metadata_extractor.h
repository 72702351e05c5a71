#pragma once

#include <vector>

#include "core/document_records.h"

namespace MetadataExtractor {

// Interface of every metadata extractor: one document, or many in parallel.
// Extractors add or replace (text, label) pairs in a document's metadata.
class IMetadataExtractor {
 public:
  // Virtual so that a holder of the interface (Python's) releases the whole
  // object, whatever class it was created as.
  virtual ~IMetadataExtractor() = default;

  virtual Document ProcessDocument(Document doc) = 0;

  // One processed document for each of docs, in completion order.
  virtual std::vector<Document> ProcessDocuments(std::vector<Document> docs, const int& maxWorkers) = 0;
};

}  // namespace MetadataExtractor
