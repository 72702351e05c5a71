#include "loaders/html_readers.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loaders/html_reader/body_text_lines.h"

namespace {

using Lines = std::vector<std::string>;

void NeverOutOfMemory() { std::abort(); }

// The lines of the walk in this process, as the reader's own would be.
std::optional<Lines> WalkHere(const std::string& html) {
  Lines lines;
  const WebLoader::BodyTextResult result = WebLoader::EmitBodyTextLines(
      html, {std::size_t{1} << 32, &NeverOutOfMemory, std::uint64_t{1} << 32},
      [&](std::string_view line) { lines.emplace_back(line); });
  if (result == WebLoader::BodyTextResult::kNoBody) return std::nullopt;
  EXPECT_EQ(result, WebLoader::BodyTextResult::kLines);
  return lines;
}

std::string Fixture(const std::string& name) {
  std::ifstream file(QUILLMARK_SOURCE_DIR "/tests/fixtures/web/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string Repeat(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(HtmlReaders, ReaderGivesTheParsersLines) {
  // Ordinary and sloppy pages, among them some that an estimate of the
  // parser's cost once read another way: every line, in order, as gumbo
  // gives it.
  std::string fonts = "<body>";
  for (int i = 0; i < 20000; ++i) {
    fonts += "<font style=\"font-size: " + std::to_string(10 + i % 6) + "px\">word " + std::to_string(i) + " ";
    if (i % 1000 == 0) fonts += "<table>stray text<tr><td>cell</td></tr></table>";
  }
  std::string article = "<body>";
  while (article.size() < 2000000) {
    article += "<h2>Section<a href=\"#s\">&para;</a></h2><p>Text with <code>code</code> &amp; <em>emphasis</em>.</p>"
               "<ul><li><p>item</p></li><li>other</ul><table><tr><th>a<td>b</table><pre>\nx = 1\n</pre>";
  }
  struct Case {
    const char* name;
    std::string html;
  };
  const Case cases[] = {
      {"fixture", Fixture("simple.html")},
      {"frameset_without_body", Fixture("frameset.html")},
      {"article_2mb", article},
      {"unclosed_fonts_and_stray_table_text", fonts},
      {"isindex_prompts", Repeat("<isindex prompt=\"Find:\">", 600)},
      {"double_escaped_script", "<body><script><!--<script>a</script>b-->c</script>d</body>"},
      {"nul_cr_and_bad_bytes",
       [] {
         const char page[] = "<body><p>a\0b\r\nc\xFF</p><pre>\nkept</pre></body>";
         return std::string(page, sizeof page - 1);
       }()},
      {"empty", ""},
  };
  WebLoader::HtmlReaders readers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Lines> want = WalkHere(c.html);
    EXPECT_EQ(readers.BodyTextLines(c.html), want);
  }
}

TEST(HtmlReaders, LimitsGrowWithThePage) {
  const WebLoader::HtmlReaderLimits small = WebLoader::HtmlReaderLimitsFor(0);
  const WebLoader::HtmlReaderLimits largest = WebLoader::HtmlReaderLimitsFor(64 << 20);
  // The largest body the client accepts still gets time and memory for
  // dense markup: gumbo needs 31 s and 45 bytes a byte for the worst of it.
  EXPECT_GE(largest.cpu_seconds, 62u);
  EXPECT_GE(largest.parser_bytes, std::uint64_t{45} * (64 << 20));
  EXPECT_GT(largest.address_space, largest.parser_bytes);
  EXPECT_GT(largest.deadline, std::chrono::seconds(largest.cpu_seconds));
  EXPECT_LT(small.cpu_seconds, largest.cpu_seconds);
}

}  // namespace
