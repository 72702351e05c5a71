/*
 * Cuts joined text into chunks in two ways. SplitText uses fixed byte windows that advance by
 * chunk_size minus overlap. The count path uses CountedMatchEnds or LiteralMatchEnds to list the
 * end offset of each counted unit, then SplitAtMatchEnds closes a chunk after every
 * count_threshold-th end. JoinedText supplies the single view both paths cut, so every offset is a
 * byte index into it. Signed arguments are widened by sign extension to 64-bit unsigned, so
 * negative values act as huge sizes instead of failing.
 */
#include "chunking/split_text.h"

#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/rag_exception.h"
#include "core/string_utils.h"

namespace Chunk {

namespace {

// A 32-bit argument as it enters the byte arithmetic: sign-extended, then
// unsigned, so -1 becomes 2^64 - 1.
std::uint64_t Widen(std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)); }

// Shared by SplitTextByCount and SplitAtMatchEnds, so callers of the building block get the same
// refusal.
void RequireThreshold(int count_threshold) {
  if (count_threshold == 0) {
    throw RAGLibrary::RagException("SplitTextByCount: count_threshold must not be 0; no chunk could ever close");
  }
}

// piece must point into text's buffer, as every match of a search over text or a suffix of it
// does.
std::size_t OffsetIn(std::string_view text, const re2::StringPiece& piece) {
  return static_cast<std::size_t>(piece.data() - text.data());
}

}  // namespace

JoinedText::JoinedText(const std::vector<std::string>& inputs) {
  // storage_ stays empty for a single piece; view_ always points at whichever buffer holds the
  // text.
  if (inputs.size() == 1) {
    view_ = inputs.front();
  } else {
    RAGLibrary::joinStr("\n", inputs, storage_);
    view_ = storage_;
  }
}

std::vector<std::string> SplitText(const std::vector<std::string>& inputs, int overlap, int chunk_size) {
  // Two's-complement difference of the 32-bit values, without signed overflow.
  const auto step32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk_size) -
                                                static_cast<std::uint32_t>(overlap));
  if (step32 == 0) {
    throw RAGLibrary::RagException(fmt::format(
        "SplitText: chunk_size must differ from overlap, both are {}; chunks would never advance", chunk_size));
  }
  const JoinedText joined(inputs);
  const std::string_view text = joined.view();
  const std::uint64_t length = text.size();
  const std::uint64_t step = Widen(step32);
  const std::uint64_t size = Widen(chunk_size);
  // A negative step is a huge unsigned one: the first chunk alone, if any text.
  const std::uint64_t count = step32 > 0 ? length / step + (length % step != 0 ? 1 : 0) : (length > 0 ? 1 : 0);

  std::vector<std::string> chunks(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Since count is length divided by step rounded up, every start is below length and substr
    // never throws.
    const std::uint64_t start = i * step;
    std::uint64_t end = start + size;
    // Example: start 14, size 10, length 20 gives end 21; substr takes only the 6 bytes that
    // remain.
    if (end >= length) end = length + 1;
    chunks[i].assign(text.substr(start, end - start));
  }
  return chunks;
}

std::vector<std::size_t> CountedMatchEnds(std::string_view text, const re2::RE2& regex, bool whole_match_counted) {
  std::vector<std::size_t> ends;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece groups[2];
  // Only group 0 is requested when the whole match counts; groups[1] is then never read, because
  // the condition below stops at whole_match_counted.
  const int wanted = whole_match_counted ? 1 : 2;
  while (regex.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, groups, wanted)) {
    const re2::StringPiece& whole = groups[0];
    // An empty match would leave rest where it is and the search would repeat forever.
    if (whole.empty()) {
      throw RAGLibrary::RagException(
          fmt::format("SplitTextByCount: pattern '{}' matched an empty string at byte {}; a counting pattern must "
                      "match at least one byte",
                      regex.pattern(), OffsetIn(text, whole)));
    }
    const std::size_t whole_end = OffsetIn(text, whole) + whole.size();
    // A group 1 that did not take part (as in "(a)?b") has no position of its own.
    const re2::StringPiece& counted = groups[1];
    ends.push_back(whole_match_counted || counted.data() == nullptr ? whole_end
                                                                    : OffsetIn(text, counted) + counted.size());
    // The next search begins after the whole match, so counted units never overlap.
    rest = re2::StringPiece(text.data() + whole_end, text.size() - whole_end);
  }
  return ends;
}

std::vector<std::size_t> LiteralMatchEnds(std::string_view text, std::string_view unit) {
  std::vector<std::size_t> ends;
  // An empty unit would be found at the same position again and again; no ends are returned
  // instead.
  if (unit.empty()) return ends;
  // Example: unit "aa" in "aaa" gives the single end 2, since the search resumes after the first
  // find.
  for (std::size_t at = text.find(unit); at != std::string_view::npos; at = text.find(unit, at + unit.size())) {
    ends.push_back(at + unit.size());
  }
  return ends;
}

std::vector<std::string> SplitAtMatchEnds(std::string_view text, const std::vector<std::size_t>& ends, int overlap,
                                          int count_threshold) {
  RequireThreshold(count_threshold);
  const std::uint64_t length = text.size();
  const std::uint64_t matches = ends.size();
  const std::uint64_t threshold = Widen(count_threshold);
  const std::uint64_t back = Widen(overlap);
  std::vector<std::string> chunks;
  // matches / threshold + 1 bounds the number of chunks for a positive threshold.
  if (count_threshold > 0) chunks.reserve(matches / threshold + 1);
  std::uint64_t start = 0;
  // A negative threshold wraps j past every index: one chunk, the whole text.
  for (std::uint64_t i = 0; i < matches; i += threshold) {
    const std::uint64_t j = i + threshold;
    // Example: ends {3, 8, 12, 20}, threshold 2, length 25: the first chunk is [0, 8); at i = 2, j
    // = 4 is not below 4, so the last chunk runs to the end.
    const std::uint64_t end = j < matches ? ends[j - 1] : length + 1;
    chunks.emplace_back(text.substr(start, end - start));
    // A negative overlap widens to a huge back, so every later chunk starts at 0.
    start = back < end ? end - back : 0;
  }
  return chunks;
}

std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          std::shared_ptr<re2::RE2> regex) {
  if (!regex) throw RAGLibrary::RagException("SplitTextByCount: no compiled pattern was given");
  // Checked before matching: the matches would be wasted work.
  RequireThreshold(count_threshold);
  if (!regex->ok()) {
    throw RAGLibrary::RagException(
        fmt::format("SplitTextByCount: pattern '{}' does not compile: {}", regex->pattern(), regex->error()));
  }
  if (regex->NumberOfCapturingGroups() < 1) {
    throw RAGLibrary::RagException(
        fmt::format("SplitTextByCount: pattern '{}' has no capturing group to count", regex->pattern()));
  }
  const JoinedText joined(inputs);
  // Group 1 may cover only part of the match, so the whole-match shortcut is not taken here.
  return SplitAtMatchEnds(joined.view(), CountedMatchEnds(joined.view(), *regex, false), overlap, count_threshold);
}

std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          const std::string& pattern) {
  auto regex = std::make_shared<re2::RE2>(pattern);
  // A pattern that fails to compile is passed on unwrapped, so the other overload reports its
  // error text.
  if (regex->ok() && regex->NumberOfCapturingGroups() == 0) regex = std::make_shared<re2::RE2>("(" + pattern + ")");
  return SplitTextByCount(inputs, overlap, count_threshold, std::move(regex));
}

}  // namespace Chunk
