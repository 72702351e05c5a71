/*
 * Tests EmitBodyTextLines, which parses an HTML string, walks the body in document order and sends
 * one line per text node that is not blank to a callback, as "font-size: <size>, text: <text>".
 * Before any line goes out, a second callback is told how many lines will follow. The size is
 * taken from the nearest enclosing element whose style yields a matching font-size value, else
 * "default". BodyTextLimits caps the parser's memory, with an out-of-memory handler, and caps the
 * lines' total cost, where each line costs its length plus bytes_per_line. The walk's outcome
 * comes back as a BodyTextResult.
 */
#include "loaders/web/html_reader/body_text_lines.h"

#include <pthread.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using WebLoader::BodyTextLimits;
using WebLoader::BodyTextResult;
using Lines = std::vector<std::string>;

// Both caps in kRoomy are 1 GiB, so hitting one is unexpected; aborting makes that visible instead
// of continuing.
void NeverOutOfMemory() { std::abort(); }

const BodyTextLimits kRoomy{std::size_t{1} << 30, &NeverOutOfMemory, std::uint64_t{1} << 30, 64};

struct Walk {
  BodyTextResult result;
  Lines lines;
};

// announced, when given, is told the number of lines the walk announces first.
Walk WalkPage(const std::string& html, const BodyTextLimits& limits = kRoomy, std::size_t* announced = nullptr) {
  Walk walk;
  // Reset first, so a count left by an earlier walk does not remain when this walk announces
  // nothing.
  if (announced != nullptr) *announced = 0;
  walk.result = WebLoader::EmitBodyTextLines(
      html, limits, [&](std::string_view line) { walk.lines.emplace_back(line); },
      [&](std::size_t lines) {
        if (announced != nullptr) *announced = lines;
      });
  return walk;
}

Lines LinesOf(const std::string& html) {
  Walk walk = WalkPage(html);
  // Every case read through LinesOf must end in kLines, even one that yields no lines.
  EXPECT_EQ(walk.result, BodyTextResult::kLines);
  return walk.lines;
}

TEST(BodyTextLines, BodyTextNodesInDocumentOrder) {
  struct Case {
    const char* name;
    std::string html;
    Lines want;
  };
  // In nearest_wins, "x" takes 1.5em from its div and "y" takes 9px from the body. In
  // node_before_children, each text node comes before the text inside its child elements.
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
      // The parser's own text rules: ill-formed UTF-8 becomes U+FFFD, CR LF a line feed.
      {"parser_text_rules", "<body><p>caf\xE9\r\nbar</p></body>", {"font-size: default, text: caf\xEF\xBF\xBD\nbar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LinesOf(c.html), c.want);
  }
}

TEST(BodyTextLines, FontSizePatternOnStyleValues) {
  struct Case {
    std::string style;
    std::string want;
  };
  // A style that gives no match passes the lookup upward to the outer div. The first declaration
  // wins ("1px"), and character references are decoded before matching, so the value reads "10px".
  const Case cases[] = {{"font-size:1.5em;", "1.5em"},          {"font-size: 120%", "120%"},
                        {"margin:0; font-size: 12px", "12px"},  {"font-size: 12", "12"},
                        {"font-size: 9", "outer"},              {"font-size: large", "outer"},
                        {"FONT-SIZE: 12px", "outer"},           {"font-size: 1px; font-size: 2px", "1px"},
                        {"font-size: 1&#x30;px", "10px"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    // Each style is tried on a paragraph inside a div whose own font-size does not match.
    std::string html = "<body><div style=\"font-size: outer\"><p style=\"" + c.style + "\">x</p></div></body>";
    // "outer" does not match either: it stands for "passed on upward".
    std::string want = c.want == "outer" ? "default" : c.want;
    EXPECT_EQ(LinesOf(html), Lines{"font-size: " + want + ", text: x"});
  }
}

TEST(BodyTextLines, NoBreakSpaceIsTextUnderUtf8Locale) {
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  // setlocale's result may be overwritten by the next call, so the name is copied before the
  // locale is changed.
  std::string saved = previous != nullptr ? previous : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // Under a UTF-8 locale the no-break space counts as text, not blank, so the line is emitted.
  EXPECT_EQ(LinesOf("<body><p>&nbsp;</p></body>"), Lines{"font-size: default, text: \xC2\xA0"});
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(BodyTextLines, FramesetPageHasNoBody) {
  Walk walk = WalkPage("<html><frameset><frame src=\"a.html\"></frameset></html>");
  // A frameset page has no body element, so the walk reports kNoBody rather than an empty kLines.
  EXPECT_EQ(walk.result, BodyTextResult::kNoBody);
  EXPECT_TRUE(walk.lines.empty());
}

TEST(BodyTextLines, DeepNestingNeedsNoDeepStack) {
  // Parsed, walked and released on a thread with a 256 KiB stack: nothing
  // recurses once per level.
  struct Run {
    std::string html;
    Lines lines;
  } run;
  run.html = "<html><body><div style=\"font-size: 3px\">";
  // 20000 unclosed spans, each without a style, so the div's 3px stays the nearest size.
  for (int i = 0; i < 20000; ++i) run.html += "<span>";
  run.html += "deep";
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* r = static_cast<Run*>(arg);
                  r->lines = LinesOf(r->html);
                  return nullptr;
                },
                &run),
            0);
  // Joined before the attributes are destroyed and before run.lines is read on this thread.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(run.lines, Lines{"font-size: 3px, text: deep"});
}

TEST(BodyTextLines, LinesCostIsCappedBeforeAnyLineGoesOut) {
  const std::string html = "<body><p>ab</p><p>cd</p></body>";
  // Each line, "font-size: default, text: ab" or "... cd", is 28 bytes, plus 64 per line: (28 +
  // 64) * 2 = 184.
  const std::uint64_t both = 2 * (std::string("font-size: default, text: ab").size() + kRoomy.bytes_per_line);
  BodyTextLimits limits = kRoomy;
  limits.max_lines_cost = both;
  std::size_t announced = 0;
  Walk walk = WalkPage(html, limits, &announced);
  EXPECT_EQ(walk.lines.size(), 2u);
  EXPECT_EQ(announced, 2u);
  // At 183 the cost is refused before anything is sent: no lines and no announcement, only
  // kTooManyBytes.
  limits.max_lines_cost = both - 1;
  walk = WalkPage(html, limits, &announced);
  EXPECT_EQ(walk.result, BodyTextResult::kTooManyBytes);
  EXPECT_TRUE(walk.lines.empty());
  EXPECT_EQ(announced, 0u);
}

TEST(BodyTextLines, ParserMemoryPastTheCapEndsTheWalk) {
  // gumbo cannot unwind: past the cap the handler runs and must not return.
  BodyTextLimits limits = kRoomy;
  limits.max_parser_bytes = 1 << 20;
  // A lambda with no captures, so it can serve as the handler; _Exit ends the process at once with
  // code 42.
  limits.out_of_memory = [] { std::_Exit(42); };
  EXPECT_EQ(WalkPage("<body><p>small</p></body>", limits).lines.size(), 1u);
  std::string big = "<body>";
  for (int i = 0; i < 20000; ++i) big += "<p>paragraph</p>";
  // EXPECT_EXIT runs the walk in a child process, so the exit does not end the test binary; 20000
  // paragraphs take the parser past 1 MiB.
  EXPECT_EXIT(WalkPage(big, limits), testing::ExitedWithCode(42), "");
}

}  // namespace
