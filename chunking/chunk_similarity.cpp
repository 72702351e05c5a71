/*
 * Implements the centrality chunker. ProcessSingleDocument splits one record's text with
 * SplitText, embeds the chunks through the chosen back end, checks there is one vector per chunk,
 * reorders the chunks by CentralityOrder and hands them to ChunkDocuments. ProcessDocuments
 * spreads records over RunParallelBatch and collects each record's documents as one group in a
 * GroupCollector, so records never interleave. After construction the members are only read.
 */
#include "chunking/chunk_similarity.h"

#include <exception>
#include <utility>

#include "chunking/chunk_document.h"
#include "chunking/chunk_embedding.h"
#include "chunking/embedding_similarity.h"
#include "chunking/parallel_batch.h"
#include "chunking/split_text.h"
#include "core/error_report.h"

namespace Chunk {

ChunkSimilarity::ChunkSimilarity(int chunk_size, int overlap, EmbeddingModel embedding_model,
                                 const std::string& openai_api_key)
    : chunk_size(chunk_size), overlap(overlap), embedding_model(embedding_model), openai_api_key(openai_api_key) {
  // Validation runs once here, so every later call can rely on overlap < chunk_size and, for
  // OpenAI, a usable key without checking again.
  ValidateParameters();
}

void ChunkSimilarity::ValidateParameters() const {
  Chunk::ValidateParameters(chunk_size, overlap, embedding_model, openai_api_key);
}

std::vector<std::vector<float>> ChunkSimilarity::EmbedChunks(const std::vector<std::string>& chunks) const {
  return Chunk::EmbedChunks(chunks, embedding_model, openai_api_key);
}

std::vector<RAGLibrary::Document> ChunkSimilarity::ProcessSingleDocument(
    const RAGLibrary::LoaderDataStruct& item) const {
  try {
    const auto metadata = ChunkMetadata(item);
    // SplitText takes overlap before chunk_size, the reverse of the constructor's order.
    std::vector<std::string> chunks = SplitText(item.textContent, overlap, chunk_size);
    // An empty text still embeds its (empty) list, so a missing model fails
    // the same way whatever the text.
    const std::vector<std::vector<float>> embeddings = EmbedChunks(chunks);
    RequireOneEmbeddingPerChunk("Similarity chunking", item.fileIdentifer, chunks.size(), embeddings.size());
    std::vector<std::string> ordered;
    ordered.reserve(chunks.size());
    // Moving out of chunks is sound because argsort yields a permutation, so each index comes
    // once. For example, order {2, 0, 1} gives chunks 2, 0, 1.
    for (std::size_t index : CentralityOrder(embeddings)) ordered.push_back(std::move(chunks[index]));
    return ChunkDocuments(metadata, std::move(ordered));
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    // The bare throw keeps the original exception type, so RunParallelBatch stores and rethrows
    // that same type after the report.
    throw;
  }
}

std::vector<RAGLibrary::Document> ChunkSimilarity::ProcessDocuments(
    const std::vector<RAGLibrary::LoaderDataStruct>& items, int max_workers) const {
  GroupCollector<RAGLibrary::Document> groups;
  // Embedding and ordering happen outside the lock; the lock only takes the
  // finished group.
  RunParallelBatch(items.size(), max_workers, [&](std::size_t i) { groups.Append(ProcessSingleDocument(items[i])); });
  return std::move(groups).Flatten();
}

}  // namespace Chunk
