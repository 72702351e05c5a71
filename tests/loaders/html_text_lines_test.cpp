/*
 * Tests BodyTextLines, which turns a page into one line "font-size: S, text: T" for each non-blank
 * body text node, in document order. S comes from the nearest element up to <html> whose style
 * attribute matches the font-size pattern, else "default". It gives no value for a page without a
 * body. Other tests check HtmlParseStaysWithin against kHtmlParseLimits: hostile pages must fall
 * outside it yet still give their text, while ordinary and sloppy pages must fall inside.
 */
#include "loaders/html_text_lines.h"

#include <clocale>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/loaders/hostile_html_pages.h"

namespace {

using WebLoader::BodyTextLines;
using quillmark_test::Repeat;
using Lines = std::vector<std::string>;

TEST(HtmlTextLines, BodyTextNodesInDocumentOrder) {
  struct Case {
    const char* name;
    std::string html;
    Lines want;
  };
  // In nearest_wins the <b> text takes 1.5em from its <div>, while the <i> sits outside that div
  // and falls back to the body's 9px. In text_kept_as_parsed entities are decoded but the
  // whitespace stays.
  const Case cases[] = {
      {"sized_ancestor", "<body><div style=\"font-size: 20px\"><p style=\"color: red\">Hi</p></div></body>",
       {"font-size: 20px, text: Hi"}},
      {"no_sized_ancestor", "<body><p>Hi</p></body>", {"font-size: default, text: Hi"}},
      {"nearest_wins", "<body style=\"font-size:9px\"><div style=\"font-size:1.5em;\"><b>x</b></div><i>y</i></body>",
       {"font-size: 1.5em, text: x", "font-size: 9px, text: y"}},
      {"html_element_counts", "<html style=\"font-size: 11pt\"><body><p>t</p></body></html>",
       {"font-size: 11pt, text: t"}},
      {"node_before_children", "<body>a<p>b<span>c</span>d</p>e</body>",
       {"font-size: default, text: a", "font-size: default, text: b", "font-size: default, text: c",
        "font-size: default, text: d", "font-size: default, text: e"}},
      {"text_kept_as_parsed", "<body><p>  Fish &amp; chips\n  &#233;</p></body>",
       {"font-size: default, text:   Fish & chips\n  \xC3\xA9"}},
      {"blank_and_comments_skipped", "<body>\n  <p> \t\r\n</p><!-- hidden --></body>", {}},
      {"head_skipped_script_kept", "<head><title>T</title></head><body><script>var x = 1;</script></body>",
       {"font-size: default, text: var x = 1;"}},
      {"template_contents_skipped", "<body><template><p>later</p></template><p>now</p></body>",
       {"font-size: default, text: now"}},
      {"implied_body", "plain words", {"font-size: default, text: plain words"}},
      {"empty_body", "<html><body></body></html>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT ends a case whose page yields no value, so every page here must end up with a body,
    // including the implied one around "plain words".
    std::optional<Lines> lines = BodyTextLines(c.html);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, c.want);
  }
}

TEST(HtmlTextLines, FontSizePatternOnStyleValues) {
  struct Case {
    std::string style;
    std::string want;
  };
  // A one-digit unitless value, a keyword and an upper-case property name all fall through to the
  // ancestor. With two declarations, the first one wins.
  const Case cases[] = {{"font-size:1.5em;", "1.5em"},          {"font-size: 120%", "120%"},
                        {"margin:0; font-size: 12px", "12px"},  {"font-size: 12", "12"},
                        {"font-size: 9", "outer"},              {"font-size: large", "outer"},
                        {"FONT-SIZE: 12px", "outer"},           {"font-size: 1px; font-size: 2px", "1px"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    std::string html = "<body><div style=\"font-size: outer\"><p style=\"" + c.style + "\">x</p></div></body>";
    // "outer" does not match either: it stands for "passed on upward".
    std::string want = c.want == "outer" ? "default" : c.want;
    // Example: "font-size: large" falls through the div as well, so the expected line is
    // "font-size: default, text: x".
    EXPECT_EQ(BodyTextLines(html), Lines{"font-size: " + want + ", text: x"});
  }
}

TEST(HtmlTextLines, NoBreakSpaceIsTextUnderUtf8Locale) {
  // The name is copied because the string setlocale returns may be overwritten by the next call.
  // If C.UTF-8 is missing, the ASSERT leaves before anything has changed.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = previous != nullptr ? previous : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // The paragraph holds only a no-break space; under this locale it must count as text, not as
  // blank.
  EXPECT_EQ(BodyTextLines("<body><p>&nbsp;</p></body>"), Lines{"font-size: default, text: \xC2\xA0"});
  std::setlocale(LC_CTYPE, saved.c_str());
}

// Unlike empty_body above, which gives an empty list, a frameset page has no body at all and so
// gives no value.
TEST(HtmlTextLines, FramesetPageHasNoBody) {
  EXPECT_EQ(BodyTextLines("<html><frameset><frame src=\"a.html\"></frameset></html>"), std::nullopt);
}

TEST(HtmlTextLines, DeepNestingNeedsNoDeepStack) {
  // Parsed, walked and released on a worker thread with the platform's
  // default stack: nothing recurses once per level.
  const int depth = 100000;
  // The spans are never closed, so all 100,000 levels stay in the tree under the styled div, whose
  // 3px reaches the text.
  std::string html = "<html><body><div style=\"font-size: 3px\">";
  for (int i = 0; i < depth; ++i) html += "<span>";
  html += "deep";
  std::optional<Lines> lines;
  std::thread([&] { lines = BodyTextLines(html); }).join();
  EXPECT_EQ(lines, Lines{"font-size: 3px, text: deep"});
}

TEST(HtmlTextLines, HostilePagesEndWithTheirText) {
  // Each would keep the parser busy for minutes to hours; read capped, each
  // ends in a fraction of a second with its text in document order.
  struct Case {
    const char* name;
    std::string html;
    Lines want;
  };
  const std::string deep = "font-size: default, text: deep text";
  // The 3px expected for many_attributes comes from the style attribute placed after all 200,000
  // others.
  const Case cases[] = {
      {"nested_divs", quillmark_test::NestedDivsPage(1000000), {deep}},
      {"unclosed_bold_italic", quillmark_test::UnclosedBoldItalicPage(500000), {deep}},
      {"many_attributes", quillmark_test::ManyAttributesPage(200000), {"font-size: 3px, text: text"}},
      {"nested_tables", quillmark_test::NestedTablesPage(100000), {deep}},
      {"nested_spans", quillmark_test::NestedSpansPage(200000), {deep}},
      {"nested_lists", quillmark_test::NestedListsPage(100000), {deep}},
      {"nested_svg_groups", quillmark_test::NestedSvgGroupsPage(100000), {deep}},
      {"misnested_formatting", quillmark_test::MisnestedFormattingPage(200000),
       {"font-size: default, text: end text"}},
      // gumbo leaves part of the form it builds for <isindex> open each time.
      {"isindex_forms", Repeat("<isindex></br><p><b>", 50000) + "end text", {"font-size: default, text: end text"}},
      // <menuitem> is void to gumbo: its end tag closes nothing, and each
      // <optgroup> opens inside the last.
      {"optgroups_past_menuitems", Repeat("<optgroup></menuitem><menuitem>", 50000) + "end text",
       {"font-size: default, text: end text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each page must be judged over the limits, which sends BodyTextLines down its capped path;
    // its text must still come out whole.
    EXPECT_FALSE(WebLoader::HtmlParseStaysWithin(c.html, WebLoader::kHtmlParseLimits));
    EXPECT_EQ(BodyTextLines(c.html), c.want);
  }
}

TEST(HtmlTextLines, OrdinaryAndSloppyPagesKeepTheParser) {
  struct Case {
    const char* name;
    std::string html;
  };
  // Thousands of tags left open the way HTML allows: items, paragraphs,
  // cells and options that the next one closes.
  std::string sloppy = "<body><ul>";
  // Each <li> closes the previous item and each <p> the previous paragraph, so the list stays
  // shallow across 3000 items.
  for (int i = 0; i < 3000; ++i) sloppy += "<li>item <b>bold</b> <p>para " + std::to_string(i);
  sloppy += "</ul><table>";
  for (int i = 0; i < 1000; ++i) sloppy += "<tr><td>a<td>b<img src=x>";
  sloppy += "</table><select>";
  for (int i = 0; i < 1000; ++i) sloppy += "<option>o";
  sloppy += "</select>";
  for (int i = 0; i < 3000; ++i) sloppy += "<p>x<br>y";
  const Case cases[] = {
      {"ordinary_2mb", quillmark_test::OrdinaryPage(2000000)},
      {"sloppy_unclosed", sloppy},
      {"deep_but_within", quillmark_test::NestedDivsPage(400)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the prediction is checked: each page must be judged within the limits, so it keeps the
    // ordinary parse.
    EXPECT_TRUE(WebLoader::HtmlParseStaysWithin(c.html, WebLoader::kHtmlParseLimits));
  }
}

TEST(HtmlTextLines, SloppyPageDeeperThanTheCapStillLoads) {
  // Old pages leave thousands of <font> open; every line survives, in order.
  std::string html = "<body>";
  Lines want;
  for (int i = 0; i < 3000; ++i) {
    // The <font> elements are never closed, so 3000 stay open. size=2 is an attribute, not a
    // style, so every line keeps "default".
    html += "<font size=2>line " + std::to_string(i);
    want.push_back("font-size: default, text: line " + std::to_string(i));
  }
  EXPECT_EQ(BodyTextLines(html), want);
}

}  // namespace
