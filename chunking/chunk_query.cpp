/*
 * Query-driven chunking. Each record's text is split into fixed-size chunks and every chunk is
 * embedded. A chunk is kept only when its cosine similarity to the query's embedding reaches the
 * threshold. ProcessDocuments embeds the query once, then runs ProcessSingleDocument for each
 * record on the parallel batch. A record with no kept chunk adds an empty group.
 */
#include "chunking/chunk_query.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "chunking/chunk_document.h"
#include "chunking/chunk_embedding.h"
#include "chunking/embedding_similarity.h"
#include "chunking/parallel_batch.h"
#include "chunking/split_text.h"
#include "core/error_report.h"
#include "core/rag_exception.h"
#include "core/string_utils.h"

namespace Chunk {

ChunkQuery::ChunkQuery(int chunk_size, int overlap, EmbeddingModel embedding_model, const std::string& openai_api_key)
    : chunk_size(chunk_size), overlap(overlap), embedding_model(embedding_model), openai_api_key(openai_api_key) {
  ValidateParameters();
}

void ChunkQuery::ValidateParameters() const {
  Chunk::ValidateParameters(chunk_size, overlap, embedding_model, openai_api_key);
}

std::vector<std::vector<float>> ChunkQuery::EmbedChunks(const std::vector<std::string>& chunks) const {
  return Chunk::EmbedChunks(chunks, embedding_model, openai_api_key);
}

std::vector<RAGLibrary::Document> ChunkQuery::ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item,
                                                                    const std::vector<float>& query_embedding,
                                                                    float similarity_threshold) const {
  try {
    const auto metadata = ChunkMetadata(item);
    std::vector<std::string> chunks = SplitText(item.textContent, overlap, chunk_size);
    const std::vector<std::vector<float>> embeddings = EmbedChunks(chunks);
    // The loop below reads embeddings[i] for every chunk index, so the two counts are checked
    // first.
    RequireOneEmbeddingPerChunk("Query chunking", item.fileIdentifer, chunks.size(), embeddings.size());
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // NaN >= threshold is false, so a zero vector is never kept.
      if (CosineSimilarity(query_embedding, embeddings[i]) >= similarity_threshold) {
        // Each chunk is visited once and is not read again after this loop, so moving it out is
        // enough.
        kept.push_back(std::move(chunks[i]));
      }
    }
    return ChunkDocuments(metadata, std::move(kept));
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    throw;
  }
}

std::vector<RAGLibrary::Document> ChunkQuery::ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                               const std::string& query, float similarity_threshold,
                                                               int max_workers) const {
  // One embedding of the query serves every record.
  std::vector<float> query_embedding;
  try {
    // The query is embedded as a batch of one chunk with the same model and key as the chunks.
    std::vector<std::vector<float>> embedded = EmbedChunks({query});
    // An unknown model value gives no vectors, so this fails before any record is processed.
    if (embedded.empty()) {
      throw RAGLibrary::RagException(
          fmt::format("Query chunking: the query '{}' got no embedding", RAGLibrary::ellipsis(query, 100)));
    }
    query_embedding = std::move(embedded.front());
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    throw;
  }
  GroupCollector<RAGLibrary::Document> groups;
  RunParallelBatch(items.size(), max_workers, [&](std::size_t i) {
    // A failing record is reported to standard error once, inside ProcessSingleDocument.
    groups.Append(ProcessSingleDocument(items[i], query_embedding, similarity_threshold));
  });
  return std::move(groups).Flatten();
}

}  // namespace Chunk
