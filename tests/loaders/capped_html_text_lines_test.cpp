/*
 * Checks that CappedBodyTextLines yields the same lines as the uncapped BodyTextLines parser on
 * ordinary pages. These include a real fixture, a large generated page and short pages with tricky
 * markup: comments, CDATA, quoted '>', unclosed lists and cells, raw-text elements and a truncated
 * tag. A second test nests elements past kMaxHtmlNesting and checks that every text line is still
 * produced in order while font sizes stop following the extra levels.
 */
#include "loaders/capped_html_text_lines.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaders/html_text_lines.h"
#include "tests/loaders/hostile_html_pages.h"

namespace {

using WebLoader::CappedBodyTextLines;
using quillmark_test::Repeat;
using Lines = std::vector<std::string>;

TEST(CappedHtmlTextLines, AgreesWithTheParserOnOrdinaryPages) {
  // The path is built from the QUILLMARK_SOURCE_DIR macro, and binary mode keeps the page's bytes
  // exactly as stored.
  std::ifstream fixture(QUILLMARK_SOURCE_DIR "/tests/fixtures/web/simple.html", std::ios::binary);
  ASSERT_TRUE(fixture);
  const std::string pages[] = {
      std::string(std::istreambuf_iterator<char>(fixture), {}),
      quillmark_test::OrdinaryPage(200000),
      "<body><div style=\"font-size: 20px\"><p style=\"color: red\">Hi</p></div></body>",
      "<html style=\"font-size: 11pt\"><body><p>t</p></body></html>",
      "<body style=\"font-size:9px\"><div style=\"font-size:1.5em;\"><b>x</b></div><i>y</i></body>",
      "<head><title>T</title><style>p {}</style></head><body><script>if (a < b) x();</script></body>",
      "<body><template><p>later</p></template><p>now</p><!-- hidden --></body>",
      "plain words &amp; more",
      "<ul><li>one<li>two</ul><p>a<p>b<br>c<table><tr><td>d<td>e</table>",
      "<p>a<!-->b<!--->c<!-- x --!>d<?pi>e</>f</ 3>g</p>",
      "<p title=\"a > b\" style='font-size: 7px'>quoted</p><textarea><b>not a tag</b></textarea>",
      "<svg><g><text><![CDATA[<raw>]]></text></g></svg><p><![CDATA[x]]>y</p>",
      "<p>kept</p><p>cut off <b",
  };
  for (const std::string& page : pages) {
    SCOPED_TRACE(page.substr(0, 120));
    std::optional<Lines> parsed = WebLoader::BodyTextLines(page);
    // The reference parser must succeed on a page before the capped output can be compared with
    // it.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(CappedBodyTextLines(page), *parsed);
  }
}

TEST(CappedHtmlTextLines, ElementsPastTheCapNoLongerNest) {
  // One hundred levels past the cap, so the overflow region is not trivially small.
  const std::size_t depth = WebLoader::kMaxHtmlNesting + 100;
  // Each level holds a text; a sized element past the cap no longer sizes
  // what follows, but every text keeps its line and its place.
  const std::string page = "<body><div style=\"font-size: 5px\">" + Repeat("<div>a", depth) +
                           "<p style=\"font-size: 9px\">deep</p>" + Repeat("</div>b", depth) + "</div>after";
  // Every "a" inside the nested divs inherits the outer 5px size.
  Lines want(depth, "font-size: 5px, text: a");
  // The 9px paragraph sits past the cap, so "deep" keeps 5px.
  want.push_back("font-size: 5px, text: deep");
  want.insert(want.end(), depth, "font-size: 5px, text: b");
  // After the closing tags, the last "</div>" still closes the sized outer div, so "after" returns
  // to the default size.
  want.push_back("font-size: default, text: after");
  EXPECT_EQ(CappedBodyTextLines(page), want);
}

}  // namespace
