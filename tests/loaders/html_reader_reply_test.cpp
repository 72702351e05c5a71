/*
 * Tests HtmlReaderReply, which rebuilds what a reader process sends back: a line count, then each
 * line as a length and its bytes, then an end mark followed by a raw HtmlReaderEnd. The helpers
 * below build such streams in host byte order. The tests feed them through Take, whole or cut into
 * pieces, then check whole(), end(), TakeLines(), broken_status() and LastEnd().
 */
#include "loaders/html_reader_reply.h"

#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using WebLoader::HtmlReaderEnd;
using WebLoader::HtmlReaderReply;
using Lines = std::vector<std::string>;

// The eight raw bytes of number in host order, the form the reply uses for the count, each line
// length and the end mark.
std::string Number(std::uint64_t number) { return std::string(reinterpret_cast<const char*>(&number), sizeof number); }

// The end mark, then the HtmlReaderEnd struct copied byte for byte, so signaled and code arrive
// exactly as given.
std::string End(int signaled, int code) {
  const HtmlReaderEnd end{signaled, code};
  return Number(WebLoader::kHtmlReaderEndMark) + std::string(reinterpret_cast<const char*>(&end), sizeof end);
}

// Example: Reply({"ab"}) is eight bytes holding 1, eight bytes holding 2, then "ab", then End(0,
// code).
std::string Reply(const Lines& lines, int code = WebLoader::kHtmlReaderLinesWritten) {
  std::string reply = Number(lines.size());
  for (const std::string& line : lines) reply += Number(line.size()) + line;
  return reply + End(0, code);
}

// Feeds the reply in pieces of at most piece bytes; how many Take calls said it was done.
int Feed(HtmlReaderReply& reply, const std::string& bytes, std::size_t piece) {
  int done = 0;
  // substr clamps the last piece to what is left, so piece need not divide the reply's size.
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    done += reply.Take(std::string_view(bytes).substr(at, piece)) ? 1 : 0;
  }
  return done;
}

TEST(HtmlReaderReply, LinesComeWholeHoweverTheReplyIsCut) {
  // An empty line, a 70,000-byte line longer than most pieces, and a line ending in a newline show
  // that lines are delimited by their lengths, not by separators.
  const Lines lines = {"font-size: default, text: a", "", std::string(70000, 'x'), "font-size: 2px, text: \n"};
  const std::string bytes = Reply(lines);
  // Pieces of 1 and 3 bytes split the eight-byte numbers mid-word; bytes.size() hands over
  // everything in one call. In every case exactly one Take must report done.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    HtmlReaderReply reply;
    EXPECT_EQ(Feed(reply, bytes, piece), 1);
    ASSERT_TRUE(reply.whole());
    EXPECT_EQ(reply.end().code, WebLoader::kHtmlReaderLinesWritten);
    EXPECT_EQ(reply.TakeLines(), lines);
  }
}

TEST(HtmlReaderReply, RepliesThatAreRefused) {
  // Lines may cost 1,000 bytes together: 15 lines at most.
  constexpr std::uint64_t kMaxCost = 1000;
  const std::uint64_t most_lines = kMaxCost / WebLoader::kHostBytesPerHtmlLine;
  const std::string one_line = Number(8) + "abcdefgh";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      // Refused before the memory is taken.
      {"too_many_lines", Number(most_lines + 1), WebLoader::kHtmlParseTooManyBytes},
      {"line_past_the_cost", Number(1) + Number(kMaxCost), WebLoader::kHtmlParseTooManyBytes},
      {"huge_line", Number(1) + Number(~std::uint64_t{0} - 1), WebLoader::kHtmlParseTooManyBytes},
      {"lines_past_the_cost_together", Number(2) + Number(450) + std::string(450, 'x') + Number(450),
       WebLoader::kHtmlParseTooManyBytes},
      {"end_before_the_lines", Number(2) + one_line + End(0, 0), WebLoader::kHtmlParseReaderFailed},
      {"more_lines_than_counted", Number(1) + one_line + one_line, WebLoader::kHtmlParseReaderFailed},
      {"bytes_after_the_end", Reply({"a"}) + "x", WebLoader::kHtmlParseReaderFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HtmlReaderReply reply(kMaxCost);
    // Take's result is ignored. Only the state after all input counts, and every refusal must
    // leave no lines to take.
    reply.Take(c.bytes);
    EXPECT_FALSE(reply.whole());
    EXPECT_EQ(reply.broken_status(), c.status);
    EXPECT_TRUE(reply.TakeLines().empty());
  }
}

TEST(HtmlReaderReply, LastBytesTellHowTheParserEnded) {
  // The parsing process died in the middle of a line; the reader wrote how
  // it ended after it, and closed.
  HtmlReaderReply reply;
  // Declares three lines, then a five-byte line of which only two bytes arrive, so the reply stops
  // mid-line.
  const std::string cut = Number(3) + Number(5) + "ab";
  EXPECT_FALSE(reply.Take(cut));
  EXPECT_FALSE(reply.LastEnd());
  const std::string end = End(1, SIGPROF);
  // Fed one byte at a time. LastEnd finds the end record at the tail even though the declared
  // lines never finished, while whole() stays false.
  for (char byte : end) reply.Take(std::string_view(&byte, 1));
  EXPECT_FALSE(reply.whole());
  ASSERT_TRUE(reply.LastEnd());
  EXPECT_EQ(reply.LastEnd()->signaled, 1);
  EXPECT_EQ(reply.LastEnd()->code, SIGPROF);
}

}  // namespace
