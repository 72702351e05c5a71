#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loaders/web/html_reader_limits.h"

namespace WebLoader {

class HtmlReaderMemoryBudget;
class HtmlReaderProcess;
class HtmlReaderRegistry;

// The text lines of HTML pages as gumbo parses them, read by the reader
// program beside libQuillmarkLib.so. Each reader parses one page at a time;
// readers are started when more pages are read at once than there are
// idle ones, and kept for the next pages. A reader parses its pages one
// after the other in a process of its own, each under HtmlReaderLimitsFor
// (its size), which the kernel keeps: however the parser fares with a
// page, this process spends no more than sending the page and taking the
// lines. A reader is given a page only while it is known to run and to
// have nothing left unsaid, and used again only after a whole reply; one
// whose parsing process ended, whose reply was cut short, or that died or
// spoke while idle is stopped, reaped and replaced. A page is judged only
// on what happened to it: one that its reader never took (the reader or its
// parsing process ended, or the reader spoke, just before) goes to a new
// reader, a few at most (kMostReadersPerPage). A process forked from
// this one never touches the readers it inherited (HtmlReaderRegistry).
// Safe to use from several threads at once.
class HtmlReaders {
 public:
  // The readers every web loader of this process shares; they live as
  // long as the process, and end with it.
  static HtmlReaders& Shared();

  // Pages parsed under the process's budget (HtmlReaderMemoryBudgetBytes),
  // or under budget, which must outlive this object.
  HtmlReaders();
  explicit HtmlReaders(HtmlReaderMemoryBudget& budget);
  // Stops the idle readers; none may be in use.
  ~HtmlReaders();
  HtmlReaders(const HtmlReaders&) = delete;
  HtmlReaders& operator=(const HtmlReaders&) = delete;

  // For every text node under the body element that is not blank, in
  // document order, the line "font-size: <size>, text: <text>" (see
  // loaders/web/html_reader/body_text_lines.h); nullopt when the page has no
  // body element (a frameset page). A page past its limits throws
  // RAGLibrary::RagException "Failed to parse HTML document with status: N"
  // (N an HtmlParseStatus); a tree gumbo cannot build throws "Failed to
  // create HTML document", and a reader that cannot be started "Cannot
  // start <path>: <reason>"; a process forked while another thread was
  // changing the readers' list refuses every page (HtmlReaderRegistry::
  // RequireUsable). Waits while the pages being parsed leave no room for
  // this one's memory allowance.
  std::optional<std::vector<std::string>> BodyTextLines(const std::string& html);

 private:
  std::unique_ptr<HtmlReaderProcess> Acquire();
  void Release(std::unique_ptr<HtmlReaderProcess> reader);

  HtmlReaderRegistry& registry_;
  HtmlReaderMemoryBudget& budget_;
  // Guarded by the registry's lock.
  std::vector<std::unique_ptr<HtmlReaderProcess>> idle_;
};

}  // namespace WebLoader
