#include "loaders/docx_paragraphs.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"

namespace DOCXLoader {

namespace {

bool IsXmlSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool IsNameChar(char c) { return c != '\0' && !IsXmlSpace(c) && c != '/' && c != '>' && c != '?'; }
bool IsAttributeNameChar(char c) { return IsNameChar(c) && c != '<' && c != '=' && c != '!'; }

// The deepest element nesting that rapidxml's parse<0> reaches on xml, found
// without recursing: it follows the parser's own rules (its name characters,
// its skipping of comments, CDATA, processing instructions, document types
// and other "<!" markup, quotes only inside attribute values) and stops where
// the parser would stop with an error. A scan by looser rules lets markup
// the parser reads as elements hide inside what the scan skips ("<a\"",
// "<![x" or "<!DOCTYPE ]" before thousands of nested elements), and the
// parser then overflows the stack. Gives up once the nesting passes limit.
int NestingDepth(std::string_view xml, int limit) {
  xml = xml.substr(0, xml.find('\0'));  // the parser stops at the first NUL
  auto at = [xml](std::size_t k) { return k < xml.size() ? xml[k] : '\0'; };
  std::size_t i = xml.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto skip_spaces = [&] {
    while (IsXmlSpace(at(i))) ++i;
  };
  auto skip_past = [&](std::string_view end) {
    const std::size_t found = xml.find(end, i);
    if (found == std::string_view::npos) return false;
    i = found + end.size();
    return true;
  };
  int depth = 0;
  int deepest = 0;
  while (true) {
    if (depth == 0) {
      skip_spaces();
      if (at(i) != '<') return deepest;  // the end, or the parser's "expected <"
      ++i;
    } else {
      i = xml.find('<', i);  // text up to the next markup
      if (i == std::string_view::npos) return deepest;
      if (at(i + 1) == '/') {  // a closing tag
        for (i += 2; IsNameChar(at(i));) ++i;
        skip_spaces();
        if (at(i) != '>') return deepest;
        ++i;
        --depth;
        continue;
      }
      ++i;
    }
    // A node after '<'.
    if (at(i) == '?') {
      if (!skip_past("?>")) return deepest;
    } else if (at(i) == '!') {
      const std::string_view rest = xml.substr(i);
      if (rest.starts_with("!--")) {
        i += 3;
        if (!skip_past("-->")) return deepest;
      } else if (rest.starts_with("![CDATA[")) {
        i += 8;
        if (!skip_past("]]>")) return deepest;
      } else if (rest.starts_with("!DOCTYPE") && IsXmlSpace(at(i + 8))) {
        // Ends at the first '>' outside square brackets; brackets nest.
        for (i += 9; at(i) != '>'; ++i) {
          if (at(i) == '\0') return deepest;
          if (at(i) != '[') continue;
          for (int brackets = 1; brackets > 0;) {
            const char c = at(++i);
            if (c == '\0') return deepest;
            if (c == '[') ++brackets;
            if (c == ']') --brackets;
          }
        }
        ++i;
      } else if (!skip_past(">")) {  // any other "<!" markup ends at the first '>'
        return deepest;
      }
    } else {
      // An element: name, attributes (name = quoted value), then "/>" or '>'.
      const std::size_t name = i;
      while (IsNameChar(at(i))) ++i;
      if (i == name) return deepest;
      skip_spaces();
      while (IsAttributeNameChar(at(i))) {
        while (IsAttributeNameChar(at(i))) ++i;
        skip_spaces();
        if (at(i) != '=') return deepest;
        ++i;
        skip_spaces();
        const char quote = at(i);
        if (quote != '"' && quote != '\'') return deepest;
        const std::size_t close = xml.find(quote, i + 1);
        if (close == std::string_view::npos) return deepest;
        i = close + 1;
        skip_spaces();
      }
      if (at(i) == '/' && at(i + 1) == '>') {
        i += 2;
      } else if (at(i) == '>') {
        ++i;
        deepest = std::max(deepest, ++depth);
        if (deepest > limit) return deepest;
      } else {
        return deepest;
      }
    }
  }
}

std::string Value(const rapidxml::xml_node<>* element) {
  return std::string(element->value(), element->value_size());
}

}  // namespace

std::vector<std::string> ParagraphTexts(const std::string& xml) {
  if (NestingDepth(xml, kMaxXmlDepth) > kMaxXmlDepth) {
    throw RAGLibrary::RagException(
        fmt::format("Invalid XML: elements of 'word/document.xml' nested deeper than {} levels", kMaxXmlDepth));
  }
  // Parsed in place: the parser writes decoded text into the buffer.
  std::vector<char> buffer(xml.begin(), xml.end());
  buffer.push_back('\0');
  rapidxml::xml_document<> document;
  document.parse<0>(buffer.data());

  const rapidxml::xml_node<>* root = document.first_node("w:document");
  if (root == nullptr) throw RAGLibrary::RagException("Invalid XML: Missing 'w:document' node");
  const rapidxml::xml_node<>* body = root->first_node("w:body");
  if (body == nullptr) throw RAGLibrary::RagException("Invalid XML: Missing 'w:body' node");

  std::vector<std::string> paragraphs;
  std::string paragraph;
  for (auto* p = body->first_node("w:p"); p != nullptr; p = p->next_sibling("w:p")) {
    for (auto* run = p->first_node("w:r"); run != nullptr; run = run->next_sibling("w:r")) {
      std::string run_text;
      for (auto* t = run->first_node("w:t"); t != nullptr; t = t->next_sibling("w:t")) {
        run_text += Value(t);
        run_text += '\n';
      }
      paragraph += run_text;
    }
    if (!paragraph.empty()) {
      paragraphs.push_back(paragraph);
      paragraph.clear();
    }
  }
  return paragraphs;
}

}  // namespace DOCXLoader
