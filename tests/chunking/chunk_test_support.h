#pragma once

#include <algorithm>
#include <any>
#include <string>
#include <utility>
#include <vector>

#include "core/document_records.h"
#include "core/loader_records.h"

namespace chunk_test {

// (fileIdentifer, page_content) of each document, in result order.
inline std::vector<std::pair<std::string, std::string>> Flatten(const std::vector<RAGLibrary::Document>& documents) {
  std::vector<std::pair<std::string, std::string>> flat;
  for (const RAGLibrary::Document& document : documents) {
    flat.emplace_back(std::any_cast<std::string>(document.metadata.at("fileIdentifer")), document.page_content);
  }
  return flat;
}

// Groups of consecutive documents with the same source, each as its list of texts.
inline std::vector<std::pair<std::string, std::vector<std::string>>> Groups(
    const std::vector<RAGLibrary::Document>& documents) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& [id, text] : Flatten(documents)) {
    if (groups.empty() || groups.back().first != id) groups.emplace_back(id, std::vector<std::string>{});
    groups.back().second.push_back(text);
  }
  return groups;
}

// Groups sorted by source, so results that come in completion order compare as multisets.
inline std::vector<std::pair<std::string, std::vector<std::string>>> SortedGroups(
    const std::vector<RAGLibrary::Document>& documents) {
  auto groups = Groups(documents);
  std::sort(groups.begin(), groups.end());
  return groups;
}

// Records "doc-0" ... with varied lengths and several pieces each.
inline std::vector<RAGLibrary::LoaderDataStruct> SampleRecords(int count) {
  std::vector<RAGLibrary::LoaderDataStruct> records;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> pieces;
    for (int p = 0; p < 1 + i % 4; ++p) {
      std::string piece;
      for (int k = 0; k < 30 + (i * 37 + p * 11) % 120; ++k) piece += (k % 9 == 8) ? '.' : static_cast<char>('a' + (i + k) % 26);
      pieces.push_back(piece);
    }
    records.emplace_back("doc-" + std::to_string(i), pieces);
  }
  return records;
}

}  // namespace chunk_test
