#include "loaders/web/html_reader_reply.h"

#include <malloc.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using WebLoader::HtmlReaderEnd;
using WebLoader::HtmlReaderReply;
using Lines = std::vector<std::string>;

std::string Number(std::uint64_t number) { return std::string(reinterpret_cast<const char*>(&number), sizeof number); }

std::string End(int signaled, int code) {
  const HtmlReaderEnd end{signaled, code};
  return Number(WebLoader::kHtmlReaderEndMark) + std::string(reinterpret_cast<const char*>(&end), sizeof end);
}

std::string Reply(const Lines& lines, int code = WebLoader::kHtmlReaderLinesWritten) {
  std::string reply = Number(lines.size());
  for (const std::string& line : lines) reply += Number(line.size()) + line;
  return reply + End(0, code);
}

// Feeds the reply in pieces of at most piece bytes; how many Take calls said it was done.
int Feed(HtmlReaderReply& reply, const std::string& bytes, std::size_t piece) {
  int done = 0;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    done += reply.Take(std::string_view(bytes).substr(at, piece)) ? 1 : 0;
  }
  return done;
}

TEST(HtmlReaderReply, LinesComeWholeHoweverTheReplyIsCut) {
  const Lines lines = {"font-size: default, text: a", "", std::string(70000, 'x'), "font-size: 2px, text: \n"};
  const std::string bytes = Reply(lines);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{4096}, bytes.size()}) {
    SCOPED_TRACE(piece);
    HtmlReaderReply reply(WebLoader::kMaxHtmlLinesCost);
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
    reply.Take(c.bytes);
    EXPECT_FALSE(reply.whole());
    EXPECT_EQ(reply.broken_status(), c.status);
    EXPECT_TRUE(reply.TakeLines().empty());
  }
}

// What the heap holds, small blocks and mapped ones.
std::size_t HeapInUse() {
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

TEST(HtmlReaderReply, LinesCostNoMoreThanThePageAllows) {
  // The lines of a page of page_bytes may cost 64 KiB plus 24 bytes a byte
  // of the page, 384 MiB at most, each line its bytes plus 64. A reply is
  // given lines of these lengths (the count first), and refused, when it
  // is, on the count or on the length of the line past the cap, before
  // that line's bytes come or its memory is taken.
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kCeiling = 384 * kMiB;
  constexpr std::uint64_t kPerLine = WebLoader::kHostBytesPerHtmlLine;
  struct Case {
    const char* name;
    std::uint64_t page_bytes;
    std::uint64_t cap;
    std::uint64_t count;                // lines announced
    std::vector<std::uint64_t> lengths;  // then these lines, while the reply takes them
    bool refused;                       // on the count, or on the last length
  };
  // A page of 128 KiB whose lines are 100,000 bytes long: 32 of them fit.
  const std::uint64_t hostile = 128 << 10;
  const std::uint64_t hostile_cap = (64 << 10) + 24 * hostile;
  const std::vector<std::uint64_t> hostile_fit(32, 100000);
  // 3,900 of them announced cost 249,600 bytes already: the 30th is refused.
  const std::vector<std::uint64_t> hostile_past(30, 100000);
  std::vector<std::uint64_t> hostile_to_the_cap = hostile_fit;
  hostile_to_the_cap.back() = hostile_cap - 32 * kPerLine - 31 * 100000;
  std::vector<std::uint64_t> hostile_past_the_cap = hostile_to_the_cap;
  hostile_past_the_cap.back() += 1;
  const Case cases[] = {
      {"empty_page_one_line_at_the_cap", 0, 64 << 10, 1, {(64 << 10) - kPerLine}, false},
      {"empty_page_one_line_past_the_cap", 0, 64 << 10, 1, {(64 << 10) - kPerLine + 1}, true},
      {"empty_page_empty_lines_at_the_cap", 0, 64 << 10, 1024, std::vector<std::uint64_t>(1024, 0), false},
      {"empty_page_one_line_too_many", 0, 64 << 10, 1025, {}, true},
      {"small_page_at_the_cap", 1000, (64 << 10) + 24000, 2, {1000, (64 << 10) + 24000 - 1000 - 2 * kPerLine}, false},
      {"small_page_past_the_cap", 1000, (64 << 10) + 24000, 2, {1000, (64 << 10) + 24000 - 1000 - 2 * kPerLine + 1},
       true},
      {"long_lines_to_the_cap", hostile, hostile_cap, 32, hostile_to_the_cap, false},
      {"long_lines_past_the_cap", hostile, hostile_cap, 32, hostile_past_the_cap, true},
      {"long_lines_of_a_page_that_repeats_its_font_size", hostile, hostile_cap, 3900, hostile_past, true},
      {"densest_markup_at_16_mib", 16 * kMiB, kCeiling, 1, {kCeiling - kPerLine + 1}, true},
      {"largest_body_the_client_takes", 64 * kMiB, kCeiling, kCeiling / kPerLine + 1, {}, true},
      {"page_size_past_any_body", std::uint64_t{1} << 62, kCeiling, 1, {kCeiling - kPerLine + 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WebLoader::HtmlLinesCostCap(c.page_bytes), c.cap);
    HtmlReaderReply reply(WebLoader::HtmlLinesCostCap(c.page_bytes));
    const std::size_t heap_before = HeapInUse();
    reply.Take(Number(c.count));
    for (std::size_t i = 0; i < c.lengths.size() && reply.broken_status() == 0; ++i) {
      reply.Take(Number(c.lengths[i]));
      if (reply.broken_status() != 0) {
        EXPECT_EQ(i + 1, c.lengths.size()) << "refused before the last line";
        break;
      }
      reply.Take(std::string(c.lengths[i], 'x'));
    }
    if (c.refused) {
      EXPECT_EQ(reply.broken_status(), WebLoader::kHtmlParseTooManyBytes);
      EXPECT_TRUE(reply.TakeLines().empty());
      // The lines taken before are let go, and the refused one never taken.
      EXPECT_LT(HeapInUse(), heap_before + (1 << 20));
      continue;
    }
    ASSERT_EQ(reply.broken_status(), 0);
    EXPECT_TRUE(reply.Take(End(0, WebLoader::kHtmlReaderLinesWritten)));
    ASSERT_TRUE(reply.whole());
    EXPECT_EQ(reply.TakeLines().size(), c.count);
  }
  // The densest ordinary markup keeps its lines: a 16 MiB page of "<p>x"
  // gives 4,194,304 lines of "font-size: default, text: x".
  static_assert(4194304 * (27 + kPerLine) <= WebLoader::HtmlLinesCostCap(16 * kMiB));
}

TEST(HtmlReaderReply, LastBytesTellHowTheParserEnded) {
  // The parsing process died in the middle of a line; the reader wrote how
  // it ended after it, and closed.
  HtmlReaderReply reply(WebLoader::kMaxHtmlLinesCost);
  const std::string cut = Number(3) + Number(5) + "ab";
  EXPECT_FALSE(reply.Take(cut));
  EXPECT_FALSE(reply.LastEnd());
  const std::string end = End(1, SIGPROF);
  for (char byte : end) reply.Take(std::string_view(&byte, 1));
  EXPECT_FALSE(reply.whole());
  ASSERT_TRUE(reply.LastEnd());
  EXPECT_EQ(reply.LastEnd()->signaled, 1);
  EXPECT_EQ(reply.LastEnd()->code, SIGPROF);
}

}  // namespace
