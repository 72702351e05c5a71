#pragma once

#include <optional>

#include "loaders/web/html_reader_protocol.h"

namespace WebLoader {

// What an end told by a reader (see html_reader_protocol.h) means for its
// page and for the reader: the one place that reads end codes.
struct HtmlReaderVerdict {
  enum class Page {
    kLines,    // the page's lines came before the end
    kNoBody,   // no body element: no lines, no record
    kNoTree,   // gumbo built no tree: "Failed to create HTML document"
    kRefused,  // "Failed to parse HTML document with status: <status>"
  };
  Page page;
  int status = 0;  // for kRefused, an HtmlParseStatus
  // Whether the reader's parsing process is still there to take the next
  // page. Only a whole reply can say so.
  bool reader_reusable = false;
};

// The verdict on a whole reply's end, or on the last words of a reader
// whose reply stopped early (nullopt: it said nothing that could be read).
HtmlReaderVerdict VerdictOn(const std::optional<HtmlReaderEnd>& end);

// Throws the RagException that a verdict other than kLines and kNoBody stands for.
[[noreturn]] void ThrowRefusal(const HtmlReaderVerdict& verdict);
// Throws "Failed to parse HTML document with status: <status>".
[[noreturn]] void ThrowParseStatus(int status);

}  // namespace WebLoader
