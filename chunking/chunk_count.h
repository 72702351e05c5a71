#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/document_records.h"
#include "core/loader_records.h"

namespace re2 {
class RE2;
}

namespace Chunk {

// Cuts loaded texts into chunk documents that each close right after every
// count_threshold-th occurrence of a unit: literal text, or a regular
// expression after the prefix "regex:". Consecutive chunks overlap by overlap
// bytes. The pattern is compiled once and shared read-only by every call and
// thread; the chunker is never changed after construction.
class ChunkCount {
 public:
  // No unit and no pattern: processing throws RagException.
  ChunkCount();
  // Throws RagException for an empty unit, a count_threshold of 0, a unit that
  // does not compile, or one that matches the empty string.
  ChunkCount(const std::string& count_unit, int overlap, int count_threshold);
  ~ChunkCount();

  // Throws RagException "count_unit cannot be an empty string." for an empty
  // unit, and for a count_threshold of 0 (no chunk could ever close).
  void ValidateParameters();

  // The chunk documents of one record, in chunk order. A failure is written to
  // standard error and passed on.
  std::vector<RAGLibrary::Document> ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item);

  // As ChunkDefault::ProcessDocuments: groups per record, completion order,
  // first failure rethrown after the team has finished.
  std::vector<RAGLibrary::Document> ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                     int max_workers);

 private:
  // Throws RagException when the chunker holds no pattern (default-built).
  void RequirePattern() const;
  // SplitTextByCount over item's text with this chunker's unit and settings.
  std::vector<std::string> Split(const RAGLibrary::LoaderDataStruct& item) const;

  std::string count_unit;
  int overlap = 0;
  int count_threshold = 0;
  std::shared_ptr<re2::RE2> regex;
  // The unit itself when it is plain text (no "regex:", no backslash): found
  // byte for byte, the same matches as regex without the engine. Else empty.
  std::string literal_unit_;
  // Whether the wrapping group really encloses the whole expression (a
  // "regex:" unit with unbalanced parentheses can break out of it).
  bool whole_match_counted_ = false;
};

}  // namespace Chunk
