#pragma once

#include <any>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace RAGLibrary {

// One chunk of text with metadata values of any type (Python RAGDocument).
struct Document {
  Document() = default;
  Document(const std::map<std::string, std::any>& metadata, const std::string& page_content)
      : metadata(metadata), page_content(page_content) {}

  // Document(metadata={...}, page_content="<first 100 bytes>").
  std::string StringRepr() const;

  std::map<std::string, std::any> metadata;
  std::string page_content;
};

// {"key":"value",...} in key order, values through any2str, nothing escaped.
std::string MetadataToJsonText(const std::map<std::string, std::any>& metadata);

std::ostream& operator<<(std::ostream& out, const Document& document);

}  // namespace RAGLibrary

namespace MetadataExtractor {

// Text pieces with the (text, metadata) pairs the extractors append.
struct Document {
  Document() = default;
  Document(const std::vector<std::string>& pageContent,
           const std::vector<std::pair<std::string, std::string>>& metadata)
      : pageContent(pageContent), metadata(metadata) {}

  // One "Metadata: <second> To Chunk: <first>" line per pair.
  std::string StringRepr() const;

  std::vector<std::string> pageContent;
  std::vector<std::pair<std::string, std::string>> metadata;
};

}  // namespace MetadataExtractor

namespace Embedding {

// Text pieces, metadata pairs and the embedding vector the embedders fill.
struct Document {
  Document() = default;
  Document(const std::vector<std::string>& pageContent,
           const std::vector<std::pair<std::string, std::string>>& metadata,
           const std::vector<float>& embeddings)
      : pageContent(pageContent), metadata(metadata), embeddings(embeddings) {}
  explicit Document(const MetadataExtractor::Document& document)
      : pageContent(document.pageContent), metadata(document.metadata) {}

  // The metadata lines, then "Embeddings: \n[ v1, v2] " when there is a vector.
  std::string StringRepr() const;

  std::vector<std::string> pageContent;
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<float> embeddings;
};

}  // namespace Embedding
