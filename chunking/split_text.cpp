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

std::string Joined(const std::vector<std::string>& inputs) {
  std::string text;
  RAGLibrary::joinStr("\n", inputs, text);
  return text;
}

// End offset (in text) of every counted match, in order. Each search starts
// where the previous whole match ended and sees the rest as a text of its
// own, so ^ and \b are judged at that point.
std::vector<std::size_t> CountedMatchEnds(const std::string& text, const re2::RE2& regex) {
  std::vector<std::size_t> ends;
  re2::StringPiece rest(text);
  re2::StringPiece groups[2];
  while (regex.Match(rest, 0, rest.size(), re2::RE2::UNANCHORED, groups, 2)) {
    const re2::StringPiece& whole = groups[0];
    // An empty match would leave rest where it is and the search would repeat forever.
    if (whole.empty()) {
      throw RAGLibrary::RagException(
          fmt::format("SplitTextByCount: pattern '{}' matched an empty string at byte {}; a counting pattern must "
                      "match at least one byte",
                      regex.pattern(), static_cast<std::size_t>(whole.data() - text.data())));
    }
    const std::size_t whole_end = static_cast<std::size_t>(whole.data() - text.data()) + whole.size();
    // A group 1 that did not take part (as in "(a)?b") has no position of its own.
    const re2::StringPiece& counted = groups[1];
    ends.push_back(counted.data() == nullptr ? whole_end
                                             : static_cast<std::size_t>(counted.data() - text.data()) + counted.size());
    rest = re2::StringPiece(text.data() + whole_end, text.size() - whole_end);
  }
  return ends;
}

}  // namespace

std::vector<std::string> SplitText(const std::vector<std::string>& inputs, int overlap, int chunk_size) {
  // Two's-complement difference of the 32-bit values, without signed overflow.
  const auto step32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk_size) -
                                                static_cast<std::uint32_t>(overlap));
  if (step32 == 0) {
    throw RAGLibrary::RagException(fmt::format(
        "SplitText: chunk_size must differ from overlap, both are {}; chunks would never advance", chunk_size));
  }
  const std::string text = Joined(inputs);
  const std::uint64_t length = text.size();
  const std::uint64_t step = Widen(step32);
  const std::uint64_t size = Widen(chunk_size);
  // A negative step is a huge unsigned one: the first chunk alone, if any text.
  const std::uint64_t count = step32 > 0 ? length / step + (length % step != 0 ? 1 : 0) : (length > 0 ? 1 : 0);

  std::vector<std::string> chunks(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t start = i * step;
    std::uint64_t end = start + size;
    if (end >= length) end = length + 1;
    chunks[i].assign(text, start, end - start);
  }
  return chunks;
}

std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          std::shared_ptr<re2::RE2> regex) {
  if (!regex) throw RAGLibrary::RagException("SplitTextByCount: no compiled pattern was given");
  if (count_threshold == 0) {
    throw RAGLibrary::RagException("SplitTextByCount: count_threshold must not be 0; no chunk could ever close");
  }
  if (!regex->ok()) {
    throw RAGLibrary::RagException(
        fmt::format("SplitTextByCount: pattern '{}' does not compile: {}", regex->pattern(), regex->error()));
  }
  if (regex->NumberOfCapturingGroups() < 1) {
    throw RAGLibrary::RagException(
        fmt::format("SplitTextByCount: pattern '{}' has no capturing group to count", regex->pattern()));
  }
  const std::string text = Joined(inputs);
  const std::vector<std::size_t> ends = CountedMatchEnds(text, *regex);

  const std::uint64_t length = text.size();
  const std::uint64_t matches = ends.size();
  const std::uint64_t threshold = Widen(count_threshold);
  const std::uint64_t back = Widen(overlap);
  std::vector<std::string> chunks;
  if (count_threshold > 0) chunks.reserve(matches / threshold + 1);
  std::uint64_t start = 0;
  // A negative threshold wraps j past every index: one chunk, the whole text.
  for (std::uint64_t i = 0; i < matches; i += threshold) {
    const std::uint64_t j = i + threshold;
    const std::uint64_t end = j < matches ? ends[j - 1] : length + 1;
    chunks.emplace_back(text, start, end - start);
    start = back < end ? end - back : 0;
  }
  return chunks;
}

std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          const std::string& pattern) {
  auto regex = std::make_shared<re2::RE2>(pattern);
  if (regex->ok() && regex->NumberOfCapturingGroups() == 0) regex = std::make_shared<re2::RE2>("(" + pattern + ")");
  return SplitTextByCount(inputs, overlap, count_threshold, std::move(regex));
}

}  // namespace Chunk
