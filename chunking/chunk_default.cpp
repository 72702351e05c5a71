/*
 * Fixed-size chunking. Both entry points build each record's chunks with SplitText and wrap them
 * with the shared ChunkMetadata and ChunkDocuments helpers. ProcessDocuments spreads the records
 * over RunParallelBatch and gathers each record's finished list as one group.
 */
#include "chunking/chunk_default.h"

#include <exception>

#include "chunking/chunk_document.h"
#include "chunking/parallel_batch.h"
#include "chunking/split_text.h"
#include "core/error_report.h"
#include "core/rag_exception.h"

namespace Chunk {

ChunkDefault::ChunkDefault(int chunk_size, int overlap) : chunk_size(chunk_size), overlap(overlap) {
  ValidateParameters();
}

void ChunkDefault::ValidateParameters() {
  // Only the relation between the two values is checked: chunk_size 100 with overlap 100 throws,
  // while overlap 99 passes.
  if (overlap >= chunk_size) throw RAGLibrary::RagException("The overlap value must be smaller than the chunk size.");
}

std::vector<RAGLibrary::Document> ChunkDefault::ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item) {
  try {
    // SplitText takes overlap before chunk_size, the reverse of this class's constructor.
    return ChunkDocuments(ChunkMetadata(item), SplitText(item.textContent, overlap, chunk_size));
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    // A bare throw passes on the original exception, with its own type, after it has been
    // reported.
    throw;
  }
}

std::vector<RAGLibrary::Document> ChunkDefault::ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                                 int max_workers) {
  GroupCollector<RAGLibrary::Document> groups;
  // Splitting and building the documents happen outside the lock; the lock
  // only takes the finished group.
  RunParallelBatch(items.size(), max_workers, [&](std::size_t i) {
    const RAGLibrary::LoaderDataStruct& item = items[i];
    // Each worker reads only its own item and the chunker's unchanged fields.
    groups.Append(ChunkDocuments(ChunkMetadata(item), SplitText(item.textContent, overlap, chunk_size)));
  });
  return std::move(groups).Flatten();
}

}  // namespace Chunk
