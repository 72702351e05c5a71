/*
 * Tests ParagraphTexts on hand-built document XML. Only text in w:t inside w:r that sits directly
 * under a body-level w:p is collected, with one newline after each text. Paragraphs without any
 * w:t are dropped, and tables, hyperlinks and insertions are skipped. Missing document or body
 * elements and excessive nesting raise RagException, while malformed XML raises
 * rapidxml::parse_error.
 */
#include "loaders/docx_paragraphs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"

namespace {

using DOCXLoader::ParagraphTexts;

// Wraps a body fragment in w:document and w:body, with the w prefix declared.
std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<w:document xmlns:w=\"urn:w\"><w:body>" + body + "</w:body></w:document>";
}

// Nested("w:p", 2) yields "<w:p><w:p></w:p></w:p>": all openings first, then all closings, so the
// depth equals the count.
std::string Nested(const std::string& name, int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "<" + name + ">";
  for (int i = 0; i < depth; ++i) out += "</" + name + ">";
  return out;
}

TEST(DocxParagraphs, OnlyRunTextsOfBodyParagraphs) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  // A paragraph needs at least one w:t to appear; an empty w:t still gives "\n", whereas tab and
  // break elements give nothing. Text after an inner comment is lost, so "a<!-- note -->b" yields
  // only "a".
  const Case cases[] = {
      {"two_runs", "<w:p><w:r><w:t>Hello </w:t></w:r><w:r><w:t>world</w:t></w:r></w:p>", {"Hello \nworld\n"}},
      {"two_texts_in_a_run", "<w:p><w:r><w:t>a</w:t><w:t>b</w:t></w:r></w:p>", {"a\nb\n"}},
      {"empty_paragraph_dropped", "<w:p/><w:p></w:p><w:p><w:r><w:tab/><w:br/></w:r></w:p>", {}},
      {"empty_text_keeps_paragraph", "<w:p><w:r><w:t/></w:r></w:p>", {"\n"}},
      {"entities_and_spaces", "<w:p><w:r><w:t xml:space=\"preserve\">  Fish &amp; chips &#233; </w:t></w:r></w:p>",
       {"  Fish & chips \xC3\xA9 \n"}},
      {"table_skipped", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>", {}},
      {"wrappers_skipped",
       "<w:p><w:hyperlink><w:r><w:t>link</w:t></w:r></w:hyperlink><w:ins><w:r><w:t>ins</w:t></w:r></w:ins>"
       "<w:r><w:t>kept</w:t></w:r></w:p>",
       {"kept\n"}},
      {"paragraphs_in_order",
       "<w:p><w:r><w:t>one</w:t></w:r></w:p><w:sectPr/><w:p><w:r><w:t>two</w:t></w:r></w:p>",
       {"one\n", "two\n"}},
      {"names_are_case_sensitive", "<w:P><w:r><w:t>upper</w:t></w:r></w:P><w:p><w:R><w:t>x</w:t></w:R></w:p>", {}},
      {"comment_inside_text", "<w:p><w:r><w:t>a<!-- note -->b</w:t></w:r></w:p>", {"a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParagraphTexts(Document(c.body)), c.want);
  }
}

TEST(DocxParagraphs, StructureFailures) {
  struct Case {
    const char* name;
    std::string xml;
    std::string message;
  };
  // Elements are matched by their literal prefixed name, so "x:document" fails even though its
  // namespace URI matches. Empty input counts as a missing document, not as a parse error.
  const Case cases[] = {
      {"other_prefix", "<x:document xmlns:x=\"urn:w\"><x:body/></x:document>", "Invalid XML: Missing 'w:document' node"},
      {"no_body", "<w:document><w:Body/></w:document>", "Invalid XML: Missing 'w:body' node"},
      {"empty", "", "Invalid XML: Missing 'w:document' node"},
      {"too_deep", Document(Nested("w:p", 100000)),
       "Invalid XML: elements of 'word/document.xml' nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParagraphTexts(c.xml);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Unclosed elements fail inside rapidxml before any structure check runs.
  EXPECT_THROW(ParagraphTexts("<w:document><w:body><w:p>"), rapidxml::parse_error);
}

TEST(DocxParagraphs, NestingLimitCountsOnlyElements) {
  // Up to the limit (body and document included) is parsed; comments, CDATA
  // and quoted '>' or '/' inside attribute values do not count as elements.
  std::string at_limit = Nested("w:x", DOCXLoader::kMaxXmlDepth - 2);
  EXPECT_EQ(ParagraphTexts(Document(at_limit)), std::vector<std::string>{});
  // One more level exceeds the limit and throws.
  EXPECT_THROW(ParagraphTexts(Document(Nested("w:x", DOCXLoader::kMaxXmlDepth - 1))), RAGLibrary::RagException);

  std::string flat;
  // The slash and '>' inside quoted values, the comments and the CDATA add no depth, so 5000
  // sibling paragraphs each give one text.
  for (int i = 0; i < 5000; ++i) flat += "<w:p a=\"/>\" b='>'><!-- <x> --><![CDATA[<y>]]><w:r><w:t>t</w:t></w:r></w:p>";
  EXPECT_EQ(ParagraphTexts(Document(flat)).size(), 5000u);
}

}  // namespace
