/*
 * Checks two chunkers by their outputs. SplitText joins the pieces with newlines and cuts byte
 * windows of chunk_size, each starting chunk_size − overlap bytes after the last. SplitTextByCount
 * ends a chunk after every count_threshold matches of the pattern's first group. The last tests
 * fix which patterns and thresholds are refused with a RagException.
 */
#include "chunking/split_text.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/rag_exception.h"

namespace {

using Chunk::SplitText;
using Chunk::SplitTextByCount;
using Strings = std::vector<std::string>;

// The pattern ChunkCount builds for the unit ".": one group around an escaped full stop.
std::shared_ptr<re2::RE2> DotPattern() { return std::make_shared<re2::RE2>(R"((\.))"); }

TEST(SplitText, ByteArithmetic) {
  struct Case {
    const char* name;
    Strings inputs;
    int overlap;
    int chunk_size;
    Strings want;
  };
  // Worked example: the pieces join to "abcdef\nghij", which is 11 bytes. Size 5 and overlap 2
  // give starts 0, 3, 6 and 9, and the last start leaves only the tail "ij". Bytes are counted,
  // not characters, so a two-byte é can be cut in half.
  const Case kCases[] = {
      {"worked_example", {"abcdef", "ghij"}, 2, 5, {"abcde", "def\ng", "\nghij", "ij"}},
      {"empty_list", {}, 2, 5, {}},
      {"one_empty_piece", {""}, 2, 5, {}},
      {"two_empty_pieces_join_to_newline", {"", ""}, 2, 5, {"\n"}},
      {"shorter_than_size", {"abc"}, 2, 5, {"abc"}},
      {"exactly_size", {"abcde"}, 0, 5, {"abcde"}},
      {"adjacent", {"abcdefghij"}, 0, 5, {"abcde", "fghij"}},
      {"tail_chunks_inside_previous", {"abcdefghij"}, 2, 5, {"abcde", "defgh", "ghij", "j"}},
      {"negative_overlap_leaves_gaps", {"abcdefghij"}, -2, 4, {"abcd", "ghij"}},
      {"overlap_above_size_gives_first_chunk", {"abcdefghij"}, 7, 5, {"abcde"}},
      {"overlap_above_size_empty_text", {""}, 7, 5, {}},
      {"overlap_above_negative_size_whole_text", {"abcdefghij"}, 3, -5, {"abcdefghij"}},
      {"negative_size_runs_to_end", {"abcdefghij"}, -10, -5, {"abcdefghij", "fghij"}},
      {"multibyte_cut_as_bytes", {"\xC3\xA9"}, 0, 1, {"\xC3", "\xA9"}},
      {"multibyte_across_chunks", {"a\xC3\xA9z"}, 1, 2, {"a\xC3", "\xC3\xA9", "\xA9z", "z"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitText(c.inputs, c.overlap, c.chunk_size), c.want);
  }
}

TEST(SplitText, FirstAndLastChunkOfLongText) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  // A step of 100 − 20 = 80 bytes gives starts from 0 to 960, and the chunk at 960 has only 40
  // bytes left.
  const Strings chunks = SplitText({text}, 20, 100);
  // Starts every 80 bytes until one would reach 1000: ceil(1000 / 80) = 13 chunks.
  ASSERT_EQ(chunks.size(), 13u);
  EXPECT_EQ(chunks.front(), text.substr(0, 100));
  EXPECT_EQ(chunks[1].substr(0, 20), chunks[0].substr(80));
  EXPECT_EQ(chunks.back(), text.substr(960));
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    // Only windows that end by byte 1000 are full; the loop skips the last chunk because it is
    // short.
    if (i * 80 + 100 <= 1000) EXPECT_EQ(chunks[i].size(), 100u) << i;
  }
}

// Equal values would make the step zero. Even an empty list is refused, so the check comes before
// any text is looked at.
TEST(SplitText, EqualSizeAndOverlapIsRefused) {
  for (const Strings& inputs : {Strings{}, Strings{"abcdef"}}) {
    EXPECT_THAT([&] { SplitText(inputs, 5, 5); },
                testing::ThrowsMessage<RAGLibrary::RagException>(testing::HasSubstr("SplitText: chunk_size")));
  }
}

TEST(SplitTextByCount, CountsMatchesOfGroupOne) {
  struct Case {
    const char* name;
    Strings inputs;
    int overlap;
    int count_threshold;
    Strings want;
  };
  // A chunk ends right after the count_threshold-th match, but the chunk holding the last match
  // runs on to the end. So threshold 1 on "a.b.c.d" gives "a.", "b.", "c.d". An overlap past the
  // chunk's end, or a negative one, restarts the next chunk at byte 0.
  const Case kCases[] = {
      {"one_per_chunk", {"a.b.c.d"}, 0, 1, {"a.", "b.", "c.d"}},
      {"two_per_chunk_overlap_one", {"a.b.c.d"}, 1, 2, {"a.b.", ".c.d"}},
      {"full_group_runs_to_end", {"a.b.c.d"}, 5, 3, {"a.b.c.d"}},
      {"threshold_above_count", {"a.b.c.d"}, 0, 10, {"a.b.c.d"}},
      {"large_overlap_falls_back_to_zero", {"a.b.c.d"}, 600, 1, {"a.", "a.b.", "a.b.c.d"}},
      {"negative_overlap_restarts_at_zero", {"a.b.c.d"}, -1, 1, {"a.", "a.b.", "a.b.c.d"}},
      {"negative_threshold_whole_text", {"a.b.c.d"}, 0, -1, {"a.b.c.d"}},
      {"no_match_no_chunk", {"no full stop here at all"}, 0, 1, {}},
      {"no_match_negative_threshold", {"abc"}, 0, -3, {}},
      {"empty_list", {}, 0, 1, {}},
      {"text_before_first_match_kept", {"xyz.abc"}, 0, 1, {"xyz.abc"}},
      {"pieces_joined_by_newline", {"a.b", "c.d"}, 1, 1, {"a.", ".b\nc.d"}},
      {"adjacent_chunks_cover_text", {"ab.cd.ef.gh"}, 0, 1, {"ab.", "cd.", "ef.gh"}},
      {"overlap_counts_bytes", {"\xC3\xA9.\xC3\xA9.\xC3\xA9"}, 2, 1, {"\xC3\xA9.", "\xA9.\xC3\xA9.\xC3\xA9"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Text without a match yields no chunk. In overlap_counts_bytes the 2-byte overlap steps back
    // into the middle of the first é.
    EXPECT_EQ(SplitTextByCount(c.inputs, c.overlap, c.count_threshold, DotPattern()), c.want);
  }
}

// In "xab-ab-ab" the matches start at bytes 1, 4 and 7, so the first chunk ends at byte 2. In
// "1b2ab3" the first match is a bare "b", so that chunk ends right after it at byte 2.
TEST(SplitTextByCount, GroupOneDecidesWhereAChunkEnds) {
  // Only the group "(a)" is counted: a chunk ends after the "a"; the whole
  // match "ab" moves the search on.
  EXPECT_EQ(SplitTextByCount({"xab-ab-ab"}, 0, 1, std::make_shared<re2::RE2>("(a)b")),
            (Strings{"xa", "b-a", "b-ab"}));
  // A group that did not take part ends where the whole match ends.
  EXPECT_EQ(SplitTextByCount({"1b2ab3"}, 0, 1, std::make_shared<re2::RE2>("(a)?b")), (Strings{"1b", "2ab3"}));
}

TEST(SplitTextByCount, PatternTextIsWrappedWhenItHasNoGroup) {
  // A pattern text without a group chunks the same way DotPattern does. One that has a group gives
  // the same chunks as the compiled "(a)b".
  EXPECT_EQ(SplitTextByCount({"a.b.c.d"}, 1, 2, std::string(R"(\.)")), (Strings{"a.b.", ".c.d"}));
  EXPECT_EQ(SplitTextByCount({"xab-ab-ab"}, 0, 1, std::string("(a)b")), (Strings{"xa", "b-a", "b-ab"}));
}

TEST(SplitTextByCount, RefusesWhatCouldNeverEnd) {
  struct Case {
    const char* name;
    std::shared_ptr<re2::RE2> regex;
    int count_threshold;
    const char* message;
  };
  // "(x*)" matches an empty string at byte 0 of "a.b.c.d", and "\b" matches at the word start
  // there. Only the start of each message is compared.
  const Case kCases[] = {
      {"no_pattern", nullptr, 1, "SplitTextByCount: no compiled pattern"},
      {"zero_threshold", DotPattern(), 0, "SplitTextByCount: count_threshold must not be 0"},
      {"invalid_pattern", std::make_shared<re2::RE2>("(", re2::RE2::Quiet), 1,
       "SplitTextByCount: pattern '(' does not compile: missing )"},
      {"no_group", std::make_shared<re2::RE2>(R"(\.)"), 1, "SplitTextByCount: pattern '\\.' has no capturing group"},
      {"empty_match", std::make_shared<re2::RE2>("(x*)"), 1,
       "SplitTextByCount: pattern '(x*)' matched an empty string at byte 0"},
      {"empty_match_in_context", std::make_shared<re2::RE2>(R"((\.|\b))"), 1,
       "SplitTextByCount: pattern '(\\.|\\b)' matched an empty string at byte 0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { SplitTextByCount({"a.b.c.d"}, 0, c.count_threshold, c.regex); },
                testing::ThrowsMessage<RAGLibrary::RagException>(testing::StartsWith(c.message)));
  }
  EXPECT_THROW(SplitTextByCount({"a.b"}, 0, 1, std::string("(")), RAGLibrary::RagException);
}

}  // namespace
