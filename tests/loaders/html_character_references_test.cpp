/*
 * Checks WebLoader::DecodeCharacterReferences against a table of inputs, each decoded either as
 * text or as an attribute value. The whole output string is compared, and SCOPED_TRACE names the
 * input of any failing case.
 */
#include "loaders/html_character_references.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(HtmlCharacterReferences, DecodedAsBrowsersDo) {
  struct Case {
    const char* text;
    bool in_attribute;
    std::string want;
  };
  // Unknown names, a lone '&' and numeric references with no digits come back exactly as written.
  // Zero, a surrogate, a number past U+10FFFF and an overflowing decimal each turn into the same
  // three-byte sequence.
  const Case cases[] = {
      {"Fish &amp; chips &lt;b&gt;", false, "Fish & chips <b>"},
      {"&eacute;&Eacute;&nbsp;", false, "\xC3\xA9\xC3\x89\xC2\xA0"},
      {"&notin; &notit;", false, "\xE2\x88\x89 \xC2\xACit;"},  // longest known name; legacy "not" without ';'
      {"&amp", false, "&"},
      {"&bogus; & &#; &#x; a&b", false, "&bogus; & &#; &#x; a&b"},
      {"&#233;&#xE9;&#XE9", false, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"&#x80;&#150;", false, "\xE2\x82\xAC\xE2\x80\x93"},  // read as Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#x1F600;", false, "\xF0\x9F\x98\x80"},
      {"a&ampb &amp=c", true, "a&ampb &amp=c"},  // in a value, legacy names before a letter or '=' stay
      {"a&amp;b &amp c", true, "a&b & c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WebLoader::DecodeCharacterReferences(c.text, c.in_attribute), c.want);
  }
}

}  // namespace
