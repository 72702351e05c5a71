#include "loaders/web/html_reader_verdict.h"

#include <signal.h>

#include <fmt/format.h>

#include "core/rag_exception.h"

namespace WebLoader {

namespace {

using Page = HtmlReaderVerdict::Page;
using Transport = HtmlReaderOutcome::Transport;

HtmlReaderVerdict Refused(int status) { return {Page::kRefused, status, false}; }

// A signal that ended the parsing process.
HtmlReaderVerdict VerdictOnSignal(int signal) {
  switch (signal) {
    case SIGPROF:  // the page's CPU time
    case SIGXCPU:  // the host's own CPU limit
      return Refused(kHtmlParseOutOfTime);
    case SIGKILL:  // the kernel, freeing memory (a hard CPU limit comes after SIGXCPU)
      return Refused(kHtmlParseOutOfMemory);
    default:
      return Refused(kHtmlParseReaderFailed);
  }
}

// The end a whole reply closes with.
HtmlReaderVerdict VerdictOnEnd(const HtmlReaderEnd& end) {
  if (end.signaled != 0) return VerdictOnSignal(end.code);
  switch (end.code) {
    case kHtmlReaderLinesWritten:
      return {Page::kLines, 0, true};
    case kHtmlReaderNoBody:
      return {Page::kNoBody, 0, true};
    // The parser goes on after these two.
    case kHtmlReaderNoTree:
      return {Page::kNoTree, 0, true};
    case kHtmlReaderTooManyBytes:
      return {Page::kRefused, kHtmlParseTooManyBytes, true};
    case kHtmlReaderOutOfMemory:
      return Refused(kHtmlParseOutOfMemory);
    default:
      return Refused(kHtmlParseReaderFailed);
  }
}

// A reply that stopped early: the reader's last words tell how its parsing
// process ended, and only ever of a page that did not end well.
std::optional<HtmlReaderVerdict> VerdictOnLastWords(const std::optional<HtmlReaderEnd>& end) {
  if (!end) return std::nullopt;
  const HtmlReaderVerdict verdict = VerdictOnEnd(*end);
  if (verdict.page != Page::kRefused) return std::nullopt;
  return Refused(verdict.status);
}

}  // namespace

HtmlReaderVerdict VerdictOn(const HtmlReaderOutcome& outcome) {
  const bool another_reader = outcome.readers_tried < kMostReadersPerPage;
  switch (outcome.transport) {
    case Transport::kWhole:
      return outcome.end ? VerdictOnEnd(*outcome.end) : Refused(kHtmlParseReaderFailed);
    case Transport::kNotTaken:
      return another_reader ? HtmlReaderVerdict{Page::kNewReader} : Refused(kHtmlParseReaderFailed);
    case Transport::kClosed:
      if (auto last_words = VerdictOnLastWords(outcome.end)) return *last_words;
      // Killed from outside without a word: nothing tells of the page.
      if (outcome.reader_killed && another_reader) return {Page::kNewReader};
      return Refused(kHtmlParseReaderFailed);
    case Transport::kBroken:
      // Last words after a broken reply tell why it broke.
      if (auto last_words = VerdictOnLastWords(outcome.end)) return *last_words;
      return Refused(outcome.broken_status != 0 ? outcome.broken_status : kHtmlParseReaderFailed);
    case Transport::kDeadline:
      return Refused(kHtmlParseNoAnswer);
  }
  return Refused(kHtmlParseReaderFailed);
}

void ThrowParseStatus(int status) {
  throw RAGLibrary::RagException(fmt::format("Failed to parse HTML document with status: {}", status));
}

void ThrowRefusal(const HtmlReaderVerdict& verdict) {
  if (verdict.page == Page::kNoTree) throw RAGLibrary::RagException("Failed to create HTML document");
  ThrowParseStatus(verdict.status != 0 ? verdict.status : kHtmlParseReaderFailed);
}

}  // namespace WebLoader
