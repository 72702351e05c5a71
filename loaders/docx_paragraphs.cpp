#include "loaders/docx_paragraphs.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>
#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"

namespace DOCXLoader {

namespace {

// An upper bound of the element nesting of xml, given up once it passes
// limit. Markup that opens no element (comments, CDATA sections, processing
// instructions, the document type) is skipped, and quoted attribute values
// may hold '>' and '/'.
int NestingDepth(std::string_view xml, int limit) {
  int depth = 0;
  int deepest = 0;
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    std::size_t at = xml.find(end, i);
    i = at == std::string_view::npos ? xml.size() : at + end.size();
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("<?")) {
      skip_past("?>");
    } else if (rest.starts_with("<!")) {
      // A document type may carry an internal subset in brackets.
      int brackets = 0;
      for (++i; i < xml.size() && !(xml[i] == '>' && brackets == 0); ++i) {
        if (xml[i] == '[') ++brackets;
        if (xml[i] == ']') --brackets;
      }
    } else if (rest.starts_with("</")) {
      depth = std::max(0, depth - 1);
      skip_past(">");
    } else {
      char quote = 0;
      for (++i; i < xml.size(); ++i) {
        char c = xml[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (i < xml.size() && xml[i - 1] == '/') continue;  // an empty element
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    }
  }
  return deepest;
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
