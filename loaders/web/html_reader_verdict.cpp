#include "loaders/web/html_reader_verdict.h"

#include <signal.h>

#include <fmt/format.h>

#include "core/rag_exception.h"

namespace WebLoader {

namespace {

using Page = HtmlReaderVerdict::Page;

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

}  // namespace

HtmlReaderVerdict VerdictOn(const std::optional<HtmlReaderEnd>& end) {
  if (!end) return Refused(kHtmlParseReaderFailed);
  if (end->signaled != 0) return VerdictOnSignal(end->code);
  switch (end->code) {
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

void ThrowParseStatus(int status) {
  throw RAGLibrary::RagException(fmt::format("Failed to parse HTML document with status: {}", status));
}

void ThrowRefusal(const HtmlReaderVerdict& verdict) {
  if (verdict.page == Page::kNoTree) throw RAGLibrary::RagException("Failed to create HTML document");
  ThrowParseStatus(verdict.status != 0 ? verdict.status : kHtmlParseReaderFailed);
}

}  // namespace WebLoader
