#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace WebLoader {

// How deep the capped reading nests elements, as browsers cap their trees.
constexpr std::size_t kMaxHtmlNesting = 512;

// The text lines of a page read in one linear pass without the HTML parser,
// for pages whose parse would take too long (see EstimateHtmlParseCost).
// The lines have the form and order BodyTextLines gives: every non-blank
// text node under the body, with character references decoded, and the
// font size of the nearest element whose style declares one. The tree is
// simpler than a full parser's: an end tag closes the nearest open element
// of its name (or nothing), p, li, dd, dt, option, tr, td, th and headings
// close one of their kind left open just before, and elements past
// kMaxHtmlNesting levels no longer nest: they still separate text nodes and
// their text keeps its place in document order. Head and template contents
// are skipped.
std::vector<std::string> CappedBodyTextLines(std::string_view html);

}  // namespace WebLoader
