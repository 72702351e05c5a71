#pragma once

#include <any>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/document_records.h"
#include "core/loader_records.h"

namespace Chunk {

// The metadata every chunk document carries: "fileIdentifer" mapped to a
// std::string copy of the source record's identifier.
inline std::map<std::string, std::any> ChunkMetadata(const RAGLibrary::LoaderDataStruct& item) {
  return {{"fileIdentifer", std::any(item.fileIdentifer)}};
}

// One document per chunk, in chunk order, each with its own copy of metadata;
// the chunk texts are moved in.
inline std::vector<RAGLibrary::Document> ChunkDocuments(const std::map<std::string, std::any>& metadata,
                                                        std::vector<std::string>&& chunks) {
  std::vector<RAGLibrary::Document> documents;
  documents.reserve(chunks.size());
  for (std::string& chunk : chunks) {
    RAGLibrary::Document& document = documents.emplace_back();
    document.metadata = metadata;
    document.page_content = std::move(chunk);
  }
  return documents;
}

}  // namespace Chunk
