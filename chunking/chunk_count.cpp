#include "chunking/chunk_count.h"

#include <exception>
#include <string_view>

#include <fmt/format.h>
#include <re2/re2.h>

#include "chunking/chunk_document.h"
#include "chunking/parallel_batch.h"
#include "chunking/split_text.h"
#include "core/error_report.h"
#include "core/rag_exception.h"
#include "core/string_utils.h"

namespace Chunk {

namespace {

constexpr std::string_view kRegexPrefix = "regex:";

// The unit as a pattern: the rest after "regex:" as it stands, anything else
// (the bare prefix included) escaped to match literally.
bool IsRegexUnit(const std::string& count_unit) {
  return count_unit.size() > kRegexPrefix.size() && count_unit.starts_with(kRegexPrefix);
}

std::string UnitPattern(const std::string& count_unit) {
  if (IsRegexUnit(count_unit)) return count_unit.substr(kRegexPrefix.size());
  return RAGLibrary::escapeRegex(count_unit);
}

}  // namespace

ChunkCount::ChunkCount() = default;

ChunkCount::ChunkCount(const std::string& count_unit, int overlap, int count_threshold)
    : count_unit(count_unit), overlap(overlap), count_threshold(count_threshold) {
  ValidateParameters();
  // One group around the whole expression: group 1 is what gets counted.
  const std::string pattern = UnitPattern(count_unit);
  auto compiled = std::make_shared<re2::RE2>("(" + pattern + ")");
  // A pattern that cannot match would silently give no chunks for every text.
  if (!compiled->ok()) {
    throw RAGLibrary::RagException(
        fmt::format("ChunkCount: count_unit '{}' does not compile: {}", count_unit, compiled->error()));
  }
  if (re2::RE2::FullMatch("", *compiled)) {
    throw RAGLibrary::RagException(fmt::format(
        "ChunkCount: count_unit '{}' matches the empty string; a unit must match at least one byte", count_unit));
  }
  regex = std::move(compiled);
  // "a)b(c" compiles only once wrapped, and then its group 1 is just "a".
  whole_match_counted_ = re2::RE2(pattern, re2::RE2::Quiet).ok();
  // A backslash in a literal unit keeps its pattern meaning, so such a unit is no plain text.
  if (!IsRegexUnit(count_unit) && count_unit.find('\\') == std::string::npos) literal_unit_ = count_unit;
}

ChunkCount::~ChunkCount() = default;

void ChunkCount::ValidateParameters() {
  if (count_unit.empty()) throw RAGLibrary::RagException("count_unit cannot be an empty string.");
  if (count_threshold == 0) {
    throw RAGLibrary::RagException("ChunkCount: count_threshold must not be 0; no chunk could ever close");
  }
}

std::vector<RAGLibrary::Document> ChunkCount::ProcessSingleDocument(const RAGLibrary::LoaderDataStruct& item) {
  try {
    RequirePattern();
    return ChunkDocuments(ChunkMetadata(item), Split(item));
  } catch (const std::exception& e) {
    RAGLibrary::ReportError(e.what());
    throw;
  }
}

std::vector<RAGLibrary::Document> ChunkCount::ProcessDocuments(const std::vector<RAGLibrary::LoaderDataStruct>& items,
                                                               int max_workers) {
  RequirePattern();
  GroupCollector<RAGLibrary::Document> groups;
  RunParallelBatch(items.size(), max_workers, [&](std::size_t i) {
    const RAGLibrary::LoaderDataStruct& item = items[i];
    groups.Append(ChunkDocuments(ChunkMetadata(item), Split(item)));
  });
  return std::move(groups).Flatten();
}

void ChunkCount::RequirePattern() const {
  if (!regex) {
    throw RAGLibrary::RagException(
        "ChunkCount: no counting pattern; the chunker was built without a count_unit");
  }
}

std::vector<std::string> ChunkCount::Split(const RAGLibrary::LoaderDataStruct& item) const {
  const JoinedText joined(item.textContent);
  const std::vector<std::size_t> ends = literal_unit_.empty()
                                            ? CountedMatchEnds(joined.view(), *regex, whole_match_counted_)
                                            : LiteralMatchEnds(joined.view(), literal_unit_);
  return SplitAtMatchEnds(joined.view(), ends, overlap, count_threshold);
}

}  // namespace Chunk
