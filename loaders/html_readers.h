#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace WebLoader {

// What the HTML reader may use for a page of page_bytes bytes.
struct HtmlReaderLimits {
  std::uint32_t cpu_seconds;
  std::uint64_t parser_bytes;   // what gumbo may allocate
  std::uint64_t address_space;  // what the parsing process may add to its address space (not under the sanitizers)
  std::chrono::milliseconds deadline;
};
HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes);

// The text lines of HTML pages as gumbo parses them, read by the reader
// program beside libQuillmarkLib.so. Each reader parses one page at a time;
// readers are started when more pages are read at once than there are
// idle ones, kept for the next pages, and stopped with this object. A
// reader parses its pages one after the other in a process of its own,
// each under HtmlReaderLimitsFor(its size), which the kernel keeps:
// however the parser fares with a page, this process spends no more than
// sending the page and taking the lines. A reader whose parsing process a
// page has ended is replaced. Safe to use from several threads at once.
class HtmlReaders {
 public:
  HtmlReaders();
  ~HtmlReaders();
  HtmlReaders(const HtmlReaders&) = delete;
  HtmlReaders& operator=(const HtmlReaders&) = delete;

  // For every text node under the body element that is not blank, in
  // document order, the line "font-size: <size>, text: <text>" (see
  // loaders/html_reader/body_text_lines.h); nullopt when the page has no
  // body element (a frameset page). A page past its limits throws
  // RAGLibrary::RagException "Failed to parse HTML document with status: N"
  // (N an HtmlParseStatus); a tree gumbo cannot build throws "Failed to
  // create HTML document", and a reader that cannot be started "Cannot
  // start <path>: <reason>".
  std::optional<std::vector<std::string>> BodyTextLines(const std::string& html);

 private:
  class Reader;
  std::unique_ptr<Reader> Acquire();
  void Release(std::unique_ptr<Reader> reader);

  std::mutex mutex_;
  std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace WebLoader
