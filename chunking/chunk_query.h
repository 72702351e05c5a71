#pragma once

#include <string>
#include <vector>

#include "chunking/embedding_model.h"
#include "core/document_records.h"
#include "core/loader_records.h"

namespace Chunk {

// Cuts loaded texts into chunks as ChunkDefault does, embeds them, and keeps
// the chunks whose cosine similarity to a query embedding is at least a
// threshold, in text order. Every document carries one metadata entry,
// "fileIdentifer". Operations leave the chunker unchanged, so one chunker may
// serve calls on any number of threads.
class ChunkQuery {
 public:
  // Throws RagException as ValidateParameters does.
  ChunkQuery(int chunk_size, int overlap, EmbeddingModel embedding_model, const std::string& openai_api_key);

  // Throws RagException "The overlap value must be smaller than the chunk
  // size." when overlap >= chunk_size, and for OpenAI "The OpenAI API key is
  // required to use the 'openai' model." when neither the key nor
  // $OPENAI_API_KEY is given.
  void ValidateParameters() const;

  // One vector per chunk from the chosen back end (see chunk_embedding.h).
  std::vector<std::vector<float>> EmbedChunks(const std::vector<std::string>& chunks) const;

  // The chunks of one record whose similarity to query_embedding is at least
  // similarity_threshold, in text order. A similarity that is not a number
  // (an all-zero vector) is never kept. Throws RagException when the back end
  // gives not exactly one vector per chunk, or when query_embedding's length
  // differs from a chunk vector's. A failure is written to standard error and
  // passed on.
  std::vector<RAGLibrary::Document> ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item,
                                                          const std::vector<float>& query_embedding,
                                                          float similarity_threshold) const;

  // Embeds query once, then runs ProcessSingleDocument for every record on an
  // OpenMP team (see parallel_batch.h for the team size). Each record's kept
  // documents stay together as one group; the groups come in completion order
  // (input order with one thread). A query that cannot be embedded is written
  // to standard error and thrown before any record is touched; the first
  // failure of the team is rethrown after the team has finished.
  std::vector<RAGLibrary::Document> ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                     const std::string& query, float similarity_threshold,
                                                     int max_workers) const;

 private:
  int chunk_size;
  int overlap;
  EmbeddingModel embedding_model;
  std::string openai_api_key;
};

}  // namespace Chunk
