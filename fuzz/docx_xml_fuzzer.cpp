// word/document.xml text straight into the paragraph walk (the archive step
// would reject most mutated inputs by their checksum): any text gives the
// paragraphs, a RagException or rapidxml's parse_error. The nesting guard is
// checked too: a text the parser reads with elements nested deeper than the
// limit must be refused before it parses (the parser recurses per level).

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <rapidxml/rapidxml.hpp>

#include "core/rag_exception.h"
#include "fuzz/fuzz_support.h"
#include "loaders/docx_paragraphs.h"

namespace {

// Element levels of a parsed tree, without recursion.
int TreeDepth(rapidxml::xml_node<>* root) {
  int deepest = 0;
  std::vector<std::pair<rapidxml::xml_node<>*, int>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
      if (child->type() == rapidxml::node_element) stack.emplace_back(child, depth + 1);
    }
  }
  return deepest;
}

// The parsed depth, or -1 when the parser refuses the text. Inputs are small
// (libFuzzer's length limit), so the parser's recursion is safe here.
int ParsedDepth(const std::string& xml) {
  std::vector<char> buffer(xml.begin(), xml.end());
  buffer.push_back('\0');
  rapidxml::xml_document<> document;
  try {
    document.parse<0>(buffer.data());
  } catch (const rapidxml::parse_error&) {
    return -1;
  }
  return TreeDepth(&document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(quillmark_fuzz::AsText(data, size));
  bool refused_as_too_deep = false;
  try {
    DOCXLoader::ParagraphTexts(xml);
  } catch (const RAGLibrary::RagException& e) {
    refused_as_too_deep = std::string(e.what()).find("nested deeper") != std::string::npos;
  } catch (const rapidxml::parse_error&) {
  }
  // One level of slack: an empty leaf element (<a/>) opens no level of the parser.
  if (!refused_as_too_deep && size < 64 * 1024 && ParsedDepth(xml) > DOCXLoader::kMaxXmlDepth + 1) {
    __builtin_trap();
  }
  return 0;
}
