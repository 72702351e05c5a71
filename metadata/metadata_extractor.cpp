#include "metadata/metadata_extractor.h"

#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/document_worker_pool.h"

namespace MetadataExtractor {

std::vector<Document> MetadataExtractor::ProcessDocuments(std::vector<Document> docs, const int& maxWorkers) {
  // Workers call the virtual ProcessDocument, so a derived class's (or a
  // Python subclass's) implementation runs.
  std::shared_lock<RAGLibrary::ProcessLocalSharedMutex> lock(state_mutex_);
  return RAGLibrary::ProcessWithWorkerPool<Document>(
      std::move(docs), maxWorkers, [this](Document doc) { return ProcessDocument(std::move(doc)); });
}

}  // namespace MetadataExtractor
