// Human-readable texts of the records; each is fixed character for character
// because Python's str() shows it.
#include <sstream>

#include "core/document_records.h"
#include "core/loader_records.h"
#include "core/string_utils.h"

namespace RAGLibrary {

std::ostream& operator<<(std::ostream& out, const LoaderDataStruct& data) {
  // std::endl flushes after every line. SubGroup counts from 1 over textContent in order.
  out << "FileIdentifier: " << data.fileIdentifer << std::endl;
  int n = 1;
  for (const std::string& text : data.textContent) {
    out << "  SubGroup: " << n++ << std::endl;
    out << "  TextContent: " << std::endl;
    out << text << std::endl;
  }
  // A blank line closes each record, even one with no text.
  out << std::endl;
  return out;
}

std::ostream& operator<<(std::ostream& out, const UpperKeywordData& data) {
  out << "Total occurrences: " << data.totalOccurences << std::endl;
  // std::map iterates in key order, so files appear sorted by identifier.
  for (const auto& [file, keyword_data] : data.keywordDataPerFile) {
    out << "In File: " << file << std::endl;
    out << "  Occurrences: " << keyword_data.occurrences << std::endl;
    out << "  Positions: " << std::endl;
    // The pair's first member is shown as the line and the second as its byte offset.
    for (const auto& [line, offset] : keyword_data.position) {
      out << "      [line: " << line << " offset: " << offset << "]" << std::endl;
    }
  }
  return out;
}

std::string MetadataToJsonText(const std::map<std::string, std::any>& metadata) {
  std::stringstream out;
  out << "{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) out << ",";
    first = false;
    // Keys and values go in unescaped and every value is quoted, so int 3 renders as "3" and an
    // empty std::any as "None".
    out << "\"" << key << "\":\"" << any2str(value) << "\"";
  }
  out << "}";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const Document& document) {
  // Only the first 100 bytes of page_content show; a longer one becomes 97 bytes plus "...".
  out << "Document(" << "metadata=" << MetadataToJsonText(document.metadata) << ", page_content=\""
      << ellipsis(document.page_content, 100) << "\")";
  return out;
}

std::string Document::StringRepr() const {
  std::stringstream out;
  out << *this;
  return out.str();
}

}  // namespace RAGLibrary

namespace {

void WriteMetadataLines(std::ostream& out,
                        const std::vector<std::pair<std::string, std::string>>& metadata) {
  // Each pair holds the chunk text first and the label second, but the label is printed first.
  for (const auto& [text, label] : metadata) {
    out << "Metadata: " << label << " To Chunk: " << text << "\n";
  }
}

}  // namespace

namespace MetadataExtractor {

std::string Document::StringRepr() const {
  std::stringstream out;
  WriteMetadataLines(out, metadata);
  return out.str();
}

}  // namespace MetadataExtractor

namespace Embedding {

std::string Document::StringRepr() const {
  std::stringstream out;
  WriteMetadataLines(out, metadata);
  // An empty vector prints no Embeddings block, so seekp never steps back into the metadata lines.
  if (!embeddings.empty()) {
    out << "Embeddings: " << std::endl << "[ ";
    // For embeddings {1, 2} the stream holds "[ 1, 2, " here, and the ending then makes it "[ 1,
    // 2] ".
    for (float value : embeddings) out << value << ", ";
    // The bracket overwrites the last comma; the space after it stays.
    out.seekp(-2, std::ios_base::end);
    out << "]";
  }
  return out.str();
}

}  // namespace Embedding
