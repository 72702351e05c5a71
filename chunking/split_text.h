#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace Chunk {

// Text splitting shared by the chunkers. Every length, offset, size and
// overlap counts bytes of the pieces joined with "\n"; nothing is decoded, so
// a boundary may cut a multi-byte UTF-8 character. Reentrant: each call owns
// its joined text and result; a single piece is used in place, not copied.

// Chunks of chunk_size bytes starting every chunk_size - overlap bytes, until
// a start would reach the end of the text; the last chunks may lie inside the
// one before them. The integers enter the arithmetic sign-extended and taken
// as unsigned, which fixes the result for negative arguments. overlap above
// chunk_size gives one chunk. Throws RagException when chunk_size equals
// overlap (a step of zero bytes).
std::vector<std::string> SplitText(const std::vector<std::string>& inputs, int overlap, int chunk_size);

// Chunks that each close right after every count_threshold-th match of regex;
// the first starts at 0, each later one overlap bytes before the end of the
// one before (never before 0), the last runs to the end of the text. What
// counts is capture group 1; a group that did not take part in a match ends
// where the whole match ends. No match, no chunk. Throws RagException when
// regex is empty, did not compile, has no capturing group, or matches an empty
// string (counting would never advance), and when count_threshold is 0. The
// compiled pattern is only matched against, so threads may share it.
std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          std::shared_ptr<re2::RE2> regex);

// The same with a pattern text compiled for this call: a pattern without a
// group of its own is wrapped so that the whole match is group 1. Throws
// RagException when the pattern does not compile.
std::vector<std::string> SplitTextByCount(const std::vector<std::string>& inputs, int overlap, int count_threshold,
                                          const std::string& pattern);

// Building blocks of the count splitting, for chunkers that know more about
// their unit than the general call can.

// inputs joined with "\n" (as joinStr does); a single piece is viewed in
// place rather than copied, so it must outlive this object.
class JoinedText {
 public:
  explicit JoinedText(const std::vector<std::string>& inputs);
  JoinedText(const JoinedText&) = delete;
  JoinedText& operator=(const JoinedText&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string storage_;
  std::string_view view_;
};

// End offset in text of every counted unit, in order: capture group 1 of each
// leftmost match, each search starting where the previous whole match ended
// and seeing the rest as a text of its own. With whole_match_counted (the
// pattern is one group around the whole expression) only the match bounds are
// computed, which is faster. Throws RagException on an empty match.
std::vector<std::size_t> CountedMatchEnds(std::string_view text, const re2::RE2& regex, bool whole_match_counted);

// The same for a non-empty plain-text unit, found byte for byte, leftmost
// first, without overlaps: what the unit escaped as a pattern would match.
std::vector<std::size_t> LiteralMatchEnds(std::string_view text, std::string_view unit);

// The cutting step of SplitTextByCount over the match ends found in text.
// Throws RagException when count_threshold is 0.
std::vector<std::string> SplitAtMatchEnds(std::string_view text, const std::vector<std::size_t>& ends, int overlap,
                                          int count_threshold);

}  // namespace Chunk
