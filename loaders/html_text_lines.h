#pragma once

#include <optional>
#include <string>
#include <vector>

#include "loaders/capped_html_text_lines.h"
#include "loaders/html_parse_cost.h"

namespace WebLoader {

// Pages that nest deeper than kMaxHtmlNesting, or whose parse is estimated
// above a quarter of a second of work that grows faster than the page, are
// read capped. The budget is some 65 times the 3.8 ms that the most demanding
// of the Python documentation's 530 pages needs, and bounds what any page
// can cost.
constexpr HtmlParseLimits kHtmlParseLimits{250e6, kMaxHtmlNesting};

// The text lines of an HTML page, parsed with gumbo: for every text node
// under the body element that is not blank (every byte whitespace by
// isspace in the current locale), in depth-first document order, the line
// "font-size: <size>, text: <text>". The text is the node's as parsed
// (character references decoded, whitespace kept); the size is the capture
// of fontSizePattern in the "style" attribute of the nearest element at or
// above the text's parent whose style matches, or "default". Comments,
// CDATA sections and template contents are not text nodes of the tree.
//
// A page beyond kHtmlParseLimits is read by CappedBodyTextLines instead: the
// same lines in the same order, with elements past kMaxHtmlNesting no longer
// nesting. No page thus costs more than a little over linear time.
//
// nullopt when the page has no body element (a frameset page). Throws
// RAGLibrary::RagException "Failed to create HTML document" when gumbo
// returns no tree. Neither the walk nor the release of the tree recurses,
// so nesting depth is bounded by memory, not by the thread's stack.
// Reentrant.
std::optional<std::vector<std::string>> BodyTextLines(const std::string& html);

}  // namespace WebLoader
