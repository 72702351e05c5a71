#include "loaders/web/html_reader_verdict.h"

#include <signal.h>

#include <optional>

#include <gtest/gtest.h>

namespace {

using WebLoader::HtmlReaderEnd;
using WebLoader::HtmlReaderOutcome;
using WebLoader::HtmlReaderVerdict;
using Transport = HtmlReaderOutcome::Transport;
using Page = HtmlReaderVerdict::Page;

constexpr std::optional<HtmlReaderEnd> kNoEnd = std::nullopt;
constexpr HtmlReaderEnd Exited(int code) { return {0, code}; }
constexpr HtmlReaderEnd Signaled(int signal) { return {1, signal}; }

TEST(HtmlReaderVerdict, EveryOutcomeHasOneVerdict) {
  struct Case {
    const char* name;
    HtmlReaderOutcome outcome;
    Page page;
    int status;
    bool reusable;
  };
  const int last = WebLoader::kMostReadersPerPage;
  const Case cases[] = {
      // A whole reply: its end tells.
      {"lines", {Transport::kWhole, Exited(WebLoader::kHtmlReaderLinesWritten)}, Page::kLines, 0, true},
      {"no_body", {Transport::kWhole, Exited(WebLoader::kHtmlReaderNoBody)}, Page::kNoBody, 0, true},
      {"no_tree", {Transport::kWhole, Exited(WebLoader::kHtmlReaderNoTree)}, Page::kNoTree, 0, true},
      {"too_many_bytes", {Transport::kWhole, Exited(WebLoader::kHtmlReaderTooManyBytes)}, Page::kRefused, 3, true},
      {"out_of_memory", {Transport::kWhole, Exited(WebLoader::kHtmlReaderOutOfMemory)}, Page::kRefused, 2, false},
      {"cpu_time", {Transport::kWhole, Signaled(SIGPROF)}, Page::kRefused, 1, false},
      {"hosts_cpu_limit", {Transport::kWhole, Signaled(SIGXCPU)}, Page::kRefused, 1, false},
      {"killed_by_the_kernel", {Transport::kWhole, Signaled(SIGKILL)}, Page::kRefused, 2, false},
      {"crashed", {Transport::kWhole, Signaled(SIGSEGV)}, Page::kRefused, 4, false},
      {"usage", {Transport::kWhole, Exited(WebLoader::kHtmlReaderUsage)}, Page::kRefused, 4, false},
      // Nothing happened to the page: new readers, a few at most.
      {"not_taken", {Transport::kNotTaken, kNoEnd, 0, false, 1}, Page::kNewReader, 0, false},
      {"not_taken_again", {Transport::kNotTaken, kNoEnd, 0, false, last - 1}, Page::kNewReader, 0, false},
      {"not_taken_by_the_last_reader", {Transport::kNotTaken, kNoEnd, 0, false, last}, Page::kRefused, 4, false},
      // Taken, then the reply stopped: the reader's last words tell how.
      {"last_words_killed", {Transport::kClosed, Signaled(SIGKILL)}, Page::kRefused, 2, false},
      {"last_words_cpu_time", {Transport::kClosed, Signaled(SIGPROF)}, Page::kRefused, 1, false},
      {"last_words_of_no_refusal", {Transport::kClosed, Exited(0)}, Page::kRefused, 4, false},
      {"no_last_words", {Transport::kClosed, kNoEnd}, Page::kRefused, 4, false},
      // Last words win over the reader's own end: it was there to write them.
      {"last_words_of_a_killed_reader", {Transport::kClosed, Signaled(SIGKILL), 0, true, 1}, Page::kRefused, 2, false},
      {"reader_killed_without_a_word", {Transport::kClosed, kNoEnd, 0, true, 1}, Page::kNewReader, 0, false},
      {"last_reader_killed_without_a_word", {Transport::kClosed, kNoEnd, 0, true, last}, Page::kRefused, 4, false},
      // A reply the loader refused: the parser's own end, if the reader told it, else why it broke.
      {"broken_too_many_bytes", {Transport::kBroken, kNoEnd, 3}, Page::kRefused, 3, false},
      {"broken_not_well_formed", {Transport::kBroken, kNoEnd, 4}, Page::kRefused, 4, false},
      {"broken_then_last_words", {Transport::kBroken, Signaled(SIGKILL), 3}, Page::kRefused, 2, false},
      // The wall clock: never a new reader, whoever had the page.
      {"deadline", {Transport::kDeadline}, Page::kRefused, 5, false},
      {"deadline_before_it_was_taken", {Transport::kDeadline, kNoEnd, 0, false, 1}, Page::kRefused, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HtmlReaderVerdict verdict = WebLoader::VerdictOn(c.outcome);
    EXPECT_EQ(verdict.page, c.page);
    EXPECT_EQ(verdict.status, c.status);
    EXPECT_EQ(verdict.reader_reusable, c.reusable);
  }
}

}  // namespace
