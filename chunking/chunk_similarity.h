#pragma once

#include <string>
#include <vector>

#include "chunking/embedding_model.h"
#include "core/document_records.h"
#include "core/loader_records.h"

namespace Chunk {

// Cuts loaded texts into chunks as ChunkDefault does, embeds them, and returns
// every chunk ordered from the most central to the least: the larger the sum
// of the inner products of a chunk's embedding with those of all chunks of
// the same text, the more central. Every document carries one metadata entry,
// "fileIdentifer". Operations leave the chunker unchanged, so one chunker may
// serve calls on any number of threads.
class ChunkSimilarity {
 public:
  // Throws RagException as ValidateParameters does.
  ChunkSimilarity(int chunk_size, int overlap, EmbeddingModel embedding_model, const std::string& openai_api_key);

  // Throws RagException "The overlap value must be smaller than the chunk
  // size." when overlap >= chunk_size, and for OpenAI "The OpenAI API key is
  // required to use the 'openai' model." when neither the key nor
  // $OPENAI_API_KEY is given.
  void ValidateParameters() const;

  // One vector per chunk from the chosen back end (see chunk_embedding.h).
  std::vector<std::vector<float>> EmbedChunks(const std::vector<std::string>& chunks) const;

  // The chunks of one record, most central first; chunks of equal centrality
  // keep their text order. An empty text gives no documents. Throws
  // RagException when the back end gives not exactly one vector per chunk or
  // vectors of different lengths. A failure is written to standard error and
  // passed on.
  std::vector<RAGLibrary::Document> ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item) const;

  // ProcessSingleDocument for many records on an OpenMP team (see
  // parallel_batch.h for the team size). Each record's documents stay together
  // as one group; the groups come in completion order (input order with one
  // thread). The first failure is rethrown after the team has finished. With
  // HuggingFace every record loads the model anew.
  std::vector<RAGLibrary::Document> ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                     int max_workers) const;

 private:
  int chunk_size;
  int overlap;
  EmbeddingModel embedding_model;
  std::string openai_api_key;
};

}  // namespace Chunk
