#pragma once

#include <cstddef>
#include <cstdint>

// What the web loader and its HTML reader program (loaders/html_reader/)
// agree on. The reader takes pages on its standard input, one after the
// other, each as an HtmlReaderRequest followed by the page's bytes, until
// its input ends. For each it writes the page's text lines to its standard
// output, each as its length (8 bytes, this machine's byte order) followed
// by its bytes, then kHtmlReaderEndMark and an HtmlReaderEnd with the
// page's outcome. A reply without that end is not whole. Should the
// parsing process end before the reader's input does (a page passed its
// limits), the reader writes kHtmlReaderEndMark and an HtmlReaderEnd telling
// how it ended as its last bytes, and exits. Numbers are in this machine's
// byte order.

namespace WebLoader {

// The reader program's file name; it sits beside libQuillmarkLib.so.
inline constexpr const char* kHtmlReaderProgram = "quillmark-html-reader";

struct HtmlReaderRequest {
  std::uint64_t page_bytes;
  std::uint64_t parser_bytes;   // what gumbo may allocate
  std::uint64_t address_space;  // RLIMIT_AS of the parsing process for this page; 0: none
  std::uint32_t cpu_seconds;    // CPU time this page may use (RLIMIT_CPU, counted from its start)
  std::uint32_t reserved;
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
  kHtmlReaderTooManyBytes = 13,   // the lines passed kMaxHtmlLineBytes
  kHtmlReaderUsage = 14,          // the lines could not be written, or the limits not set
  kHtmlReaderNoProcess = 15,      // no parsing process could be started
};

// The bytes of one page's lines together. Every line repeats its element's
// font size, so a small page can ask for far more bytes than it holds; the
// largest of the Python documentation's 530 pages gives 1.1 MB of lines.
inline constexpr std::uint64_t kMaxHtmlLineBytes = std::uint64_t{256} << 20;

// The numbers of "Failed to parse HTML document with status: N".
enum HtmlParseStatus : int {
  kHtmlParseOutOfTime = 1,      // the reader used up its CPU time or its wall-clock time
  kHtmlParseOutOfMemory = 2,    // the reader used up its memory
  kHtmlParseTooManyBytes = 3,   // the lines passed kMaxHtmlLineBytes
  kHtmlParseReaderFailed = 4,   // the reader died otherwise, or wrote lines that are not whole
};

}  // namespace WebLoader
