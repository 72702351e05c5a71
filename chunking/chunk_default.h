#pragma once

#include <vector>

#include "core/document_records.h"
#include "core/loader_records.h"

namespace Chunk {

// Cuts loaded texts into chunk documents of chunk_size bytes that share
// overlap bytes with their neighbours. Every document carries one metadata
// entry, "fileIdentifer", holding the source's identifier as a std::string.
// Operations leave the chunker unchanged, so one chunker may serve calls on
// any number of threads.
class ChunkDefault {
 public:
  // Throws RagException when overlap >= chunk_size.
  ChunkDefault(int chunk_size, int overlap);

  // Throws RagException "The overlap value must be smaller than the chunk size."
  void ValidateParameters();

  // The chunk documents of one record, in chunk order. A failure is written to
  // standard error and passed on.
  std::vector<RAGLibrary::Document> ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item);

  // The chunk documents of many records, split on an OpenMP team (see
  // parallel_batch.h for the team size). Each record's documents stay together
  // in chunk order; the groups come in completion order (input order with one
  // thread). The first failure is rethrown after the team has finished.
  std::vector<RAGLibrary::Document> ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                     int max_workers);

 private:
  int chunk_size;
  int overlap;
};

}  // namespace Chunk
