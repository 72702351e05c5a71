#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace WebLoader {

// What the HTML reader may use for a page of page_bytes bytes.
struct HtmlReaderLimits {
  std::uint32_t cpu_seconds;
  std::uint64_t parser_bytes;   // what gumbo may allocate
  std::uint64_t address_space;  // the whole process (not set under the sanitizers)
  std::chrono::milliseconds deadline;
};
HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes);

// The text lines of an HTML page as gumbo parses it: for every text node
// under the body element that is not blank, in document order, the line
// "font-size: <size>, text: <text>" (see loaders/html_reader/body_text_lines.h).
// nullopt when the page has no body element (a frameset page).
//
// The parse runs in the reader program beside libQuillmarkLib.so, a new
// process for every page, under HtmlReaderLimitsFor(html.size()): however
// the parser fares with a page, this process spends no more than starting
// it, sending the page and taking the lines. A page past the limits throws
// RAGLibrary::RagException "Failed to parse HTML document with status: N"
// (N an HtmlParseStatus); a tree gumbo cannot build throws "Failed to
// create HTML document", and a reader that cannot be started "Cannot start
// <path>: <reason>". Safe to call from several threads at once.
std::optional<std::vector<std::string>> BodyTextLines(const std::string& html);

}  // namespace WebLoader
