#pragma once

#include <cstddef>
#include <cstdint>

// What the web loader and its HTML reader program (loaders/web/html_reader/)
// agree on. The reader takes pages on its standard input, one after the
// other, each as an HtmlReaderRequest followed by the page's bytes, until
// its input ends. For each it writes a reply to its standard output: the
// request's page_number (8 bytes) as soon as the parsing process has taken
// the request, then the number of lines (8 bytes), then each line as its
// length (8 bytes) followed by its bytes, then kHtmlReaderEndMark and an
// HtmlReaderEnd with the page's outcome; a page without lines (no body, or
// a failure) gets only the end mark and the end. A reply without that end
// is not whole.
// Should the parsing process end before the reader's input does (a page
// passed its limits), the reader writes kHtmlReaderEndMark and an
// HtmlReaderEnd telling how it ended as its last bytes, and exits: a reply
// that does not begin with its page's number is some earlier death's last
// words, or nothing at all, and the page was never taken. Numbers are in
// this machine's byte order.

namespace WebLoader {

// The reader program's file name; it sits beside libQuillmarkLib.so.
inline constexpr const char* kHtmlReaderProgram = "quillmark-html-reader";

struct HtmlReaderRequest {
  // Counts the reader's pages from 1: the parsing process writes it back
  // first when it takes the page.
  std::uint64_t page_number;
  std::uint64_t page_bytes;
  std::uint64_t parser_bytes;   // what gumbo may take from the heap
  std::uint64_t address_space;  // what the parsing process may add to its address space for this page; 0: no limit
  std::uint32_t cpu_seconds;    // CPU time this page may use, counted from the page's start
  // What the parsing process may keep resident once the page is done, for
  // the next page (it gives back all its free memory when it holds more).
  std::uint32_t idle_resident_bytes;
};

inline constexpr std::uint64_t kHtmlReaderEndMark = ~std::uint64_t{0};

struct HtmlReaderEnd {
  std::int32_t signaled;  // 1 when a signal ended the parsing process
  std::int32_t code;      // that signal, or an HtmlReaderExit
};

// A page's outcome, and how the parsing process exits.
enum HtmlReaderExit : int {
  kHtmlReaderLinesWritten = 0,
  kHtmlReaderNoBody = 10,         // no body element (a frameset page): no lines, no record
  kHtmlReaderNoTree = 11,         // the parser returned no tree
  kHtmlReaderOutOfMemory = 12,    // the parser's allocations passed parser_bytes
  kHtmlReaderTooManyBytes = 13,   // the lines would cost more than HtmlLinesCostCap
  kHtmlReaderUsage = 14,          // the lines could not be written, or the limits not set
  kHtmlReaderNoProcess = 15,      // no parsing process could be started
  // The parsing process has too little of the host's own CPU limit left
  // for the next page: the reader starts a new one, which takes the page.
  kHtmlReaderRenew = 16,
};

// The numbers of "Failed to parse HTML document with status: N".
enum HtmlParseStatus : int {
  kHtmlParseOutOfTime = 1,      // the parsing process used up its CPU time
  kHtmlParseOutOfMemory = 2,    // the parsing process used up its memory, or the kernel ended it to free memory
  kHtmlParseTooManyBytes = 3,   // the lines would cost more than HtmlLinesCostCap
  kHtmlParseReaderFailed = 4,   // the reader died otherwise, or wrote a reply that is not whole
  kHtmlParseNoAnswer = 5,       // the reader gave no whole reply within its wall-clock time
};

}  // namespace WebLoader
