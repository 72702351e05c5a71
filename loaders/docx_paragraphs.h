#pragma once

#include <string>
#include <vector>

namespace DOCXLoader {

// Deepest element nesting ParagraphTexts accepts. The XML parser recurses
// once per level, so a hostile document nested a hundred thousand levels
// deep would otherwise exhaust the thread's stack; real documents stay far
// below this.
inline constexpr int kMaxXmlDepth = 1000;

// The paragraph texts of a word/document.xml: for each direct "w:p" child of
// "w:document"/"w:body", in order, the values of its direct "w:r" children's
// direct "w:t" children, each followed by "\n"; paragraphs that give no text
// are dropped. Names are compared whole and case-sensitively, prefix included.
// Throws RAGLibrary::RagException "Invalid XML: Missing 'w:document' node",
// "Invalid XML: Missing 'w:body' node", or one naming the nesting limit;
// rapidxml::parse_error (a std::exception) passes through for malformed XML.
std::vector<std::string> ParagraphTexts(const std::string& xml);

}  // namespace DOCXLoader
