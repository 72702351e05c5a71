#pragma once

#include <cstddef>
#include <string>

namespace quillmark_test {

// Generators of HTML pages that make a naive tree builder slow (deep
// nesting, long lists of open or active elements, many attributes), and of
// an ordinary page to compare them with. Shared by the HTML tests and
// bench/html_text_lines_bench.cpp. Each page is deterministic for its size.

// piece count times over.
inline std::string Repeat(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(count * piece.size());
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

namespace hostile_html_detail {

inline std::string Page(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

}  // namespace hostile_html_detail

// depth <div> elements nested, closed, around "deep text"; 1,000,000 is 11 MB.
inline std::string NestedDivsPage(std::size_t depth) {
  using hostile_html_detail::Page;
  return Page(Repeat("<div>", depth) + "deep text" + Repeat("</div>", depth));
}

// pairs "<b><i>" never closed, then "deep text".
inline std::string UnclosedBoldItalicPage(std::size_t pairs) {
  using hostile_html_detail::Page;
  return Page(Repeat("<b><i>", pairs) + "deep text");
}

// One <p> with count distinct attributes a0="v" .. and a last
// style="font-size: 3px", around "text".
inline std::string ManyAttributesPage(std::size_t count) {
  std::string tag = "<p";
  for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"v\"";
  tag += " style=\"font-size: 3px\">";
  return hostile_html_detail::Page(tag + "text</p>");
}

// depth tables nested cell in cell, closed, around "deep text".
inline std::string NestedTablesPage(std::size_t depth) {
  using hostile_html_detail::Page;
  return Page(Repeat("<table><tr><td>", depth) + "deep text" + Repeat("</td></tr></table>", depth));
}

// depth <span> elements nested, closed, around "deep text".
inline std::string NestedSpansPage(std::size_t depth) {
  using hostile_html_detail::Page;
  return Page(Repeat("<span>", depth) + "deep text" + Repeat("</span>", depth));
}

// depth lists nested item in item, closed, around "deep text".
inline std::string NestedListsPage(std::size_t depth) {
  using hostile_html_detail::Page;
  return Page(Repeat("<ul><li>", depth) + "deep text" + Repeat("</li></ul>", depth));
}

// One <svg> holding depth <g> elements nested (foreign content), closed,
// around <text>deep text</text>.
inline std::string NestedSvgGroupsPage(std::size_t depth) {
  using hostile_html_detail::Page;
  return Page("<svg>" + Repeat("<g>", depth) + "<text>deep text</text>" + Repeat("</g>", depth) + "</svg>");
}

// count "<p><b id=N>" never closed, then "end text": each <p> closes the
// previous one, and the parser reopens every <b> still listed as active
// formatting (their ids differ, so none is dropped) inside the new one.
inline std::string MisnestedFormattingPage(std::size_t count) {
  std::string body;
  for (std::size_t i = 0; i < count; ++i) body += "<p><b id=" + std::to_string(i) + ">";
  return hostile_html_detail::Page(body + "end text");
}

// An ordinary article of about bytes bytes: headings, paragraphs with
// links, code and emphasis, lists, small tables, a few styled font sizes;
// nesting stays a few levels deep.
inline std::string OrdinaryPage(std::size_t bytes) {
  std::string body = "<div class=\"document\"><div class=\"body\" role=\"main\">";
  for (std::size_t section = 0; section == 0 || body.size() < bytes; ++section) {
    std::string n = std::to_string(section);
    body += "<section id=\"s" + n + "\"><h2>Section " + n + "<a class=\"headerlink\" href=\"#s" + n +
            "\">&para;</a></h2>";
    for (int p = 0; p < 4; ++p) {
      body += "<p>Paragraph " + std::to_string(p) + " of section " + n +
              " describes <a href=\"other.html#x\">a function</a> that takes <code>path</code> and "
              "returns <em>the lines</em> &amp; their sizes, with &lt;tags&gt; removed.</p>";
    }
    body += "<p style=\"font-size: " + std::to_string(10 + section % 8) + "px\">A styled note.</p>";
    body += "<ul><li><p>First item</p></li><li><p>Second <strong>item</strong></p></li></ul>";
    body += "<table><thead><tr><th>Name</th><th>Value</th></tr></thead><tbody><tr><td>a</td><td>" + n +
            "</td></tr></tbody></table>";
    body += "<div class=\"highlight\"><pre><span class=\"n\">x</span> <span class=\"o\">=</span> "
            "<span class=\"mi\">" + n + "</span>\n</pre></div></section>";
  }
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Ordinary page</title></head><body>" + body +
         "</div></div></body></html>";
}

}  // namespace quillmark_test
