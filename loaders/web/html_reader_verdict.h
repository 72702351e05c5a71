#pragma once

#include <optional>

#include "loaders/web/html_reader_protocol.h"

namespace WebLoader {

// What the loader saw of one page sent to a reader, gathered without
// judging it.
struct HtmlReaderOutcome {
  enum class Transport {
    kWhole,      // a whole reply came after the page's acknowledgement
    kNotTaken,   // what came did not begin with the page's acknowledgement
                 // (an earlier death's last words, stray bytes, or the reader
                 // closed with nothing): the page never reached a parser
    kClosed,     // acknowledged, then the reader closed before the reply was whole
    kBroken,     // acknowledged, then a reply that is not well formed or
                 // whose lines cost too much (broken_status)
    kDeadline,   // no whole reply within the page's wall-clock time
  };
  Transport transport;
  // A whole reply's end, or for kClosed and kBroken the reader's last words
  // if its last bytes hold them.
  std::optional<HtmlReaderEnd> end;
  int broken_status = 0;  // for kBroken, an HtmlParseStatus
  // For kClosed: the reader itself was ended by a signal. It only waits
  // for its parsing process and never runs a page's code, so a signal was
  // sent from outside (an administrator, a reader killed just before the
  // page): its parsing process dies with it whatever the page.
  bool reader_killed = false;
  // The readers this page has been given to, this one included.
  int readers_tried = 1;
};

// A page goes to this many readers at most: the one it was given to first,
// and new ones while none takes it. A machine where every reader dies still
// fails the page (kHtmlParseReaderFailed) instead of starting readers forever.
inline constexpr int kMostReadersPerPage = 3;

// What an outcome means for the page and for the reader: the one place that
// reads end codes and transport outcomes.
struct HtmlReaderVerdict {
  enum class Page {
    kLines,      // the page's lines came before the end
    kNoBody,     // no body element: no lines, no record
    kNoTree,     // gumbo built no tree: "Failed to create HTML document"
    kRefused,    // "Failed to parse HTML document with status: <status>"
    kNewReader,  // nothing happened to the page: give it to a new reader
  };
  Page page;
  int status = 0;  // for kRefused, an HtmlParseStatus
  // Whether the reader's parsing process is still there to take the next
  // page. Only a whole reply can say so; a reader that is not reusable is
  // killed and reaped.
  bool reader_reusable = false;
};

HtmlReaderVerdict VerdictOn(const HtmlReaderOutcome& outcome);

// Throws the RagException that a verdict of kNoTree or kRefused stands for.
[[noreturn]] void ThrowRefusal(const HtmlReaderVerdict& verdict);
// Throws "Failed to parse HTML document with status: <status>".
[[noreturn]] void ThrowParseStatus(int status);

}  // namespace WebLoader
