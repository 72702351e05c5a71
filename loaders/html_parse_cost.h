#pragma once

#include <cstddef>
#include <string_view>

namespace WebLoader {

// What a page may ask of the HTML parser before it is read another way.
struct HtmlParseLimits {
  // Estimated nanoseconds of the parser's work that grows faster than the
  // page: scans of its stack of open elements (nested elements make every
  // later tag, and every character under a formatting element, walk them),
  // of its list of active formatting elements and the clones rebuilt from
  // it, and the comparison of each attribute of a tag with the ones before.
  // Ordinary pages need a few milliseconds of it at most; a deeply nested
  // page needs seconds to hours.
  double budget_ns;
  // Elements open inside one another under the body.
  std::size_t max_nesting;
};

// Whether gumbo's parse of html stays within limits. Found in one linear pass
// by a model of the HTML5 tree builder (its stack of open elements, its
// insertion modes for the body, tables and selects, foreign content and its
// formatting list), which nests at least as deep as the parser on pages
// built to nest and estimates its work; the pass stops as soon as a limit
// is passed, so it never costs more than the budget itself.
bool HtmlParseStaysWithin(std::string_view html, const HtmlParseLimits& limits);

}  // namespace WebLoader
