#pragma once

#include <memory>
#include <string>

#include "core/document_records.h"
#include "metadata/i_metadata_regex_extractor.h"

namespace MetadataRegexExtractor {

// Labels every text piece that a named RE2 pattern matches as a whole with
// the pattern's name. Five patterns are built in: "ProperName", "Date",
// "Number", "Email" and "URL"; patterns are tried in byte-wise name order.
// ProcessDocument may run on several threads at once; AddPattern waits for
// running ProcessDocuments calls (see MetadataExtractor).
class MetadataRegexExtractor : public IMetadataRegexExtractor {
 public:
  MetadataRegexExtractor();
  ~MetadataRegexExtractor() override;

  // Appends (piece, name) for each piece of doc.pageContent and each pattern
  // that matches the whole piece: piece by piece, then by pattern name.
  // Existing pairs stay in front; pageContent is returned unchanged.
  ::MetadataExtractor::Document ProcessDocument(::MetadataExtractor::Document doc) override;

  // Compiles pattern and stores it under name, replacing a built-in or added
  // entry. A pattern RE2 cannot compile throws RagException with RE2's
  // reason and leaves the patterns as they were.
  void AddPattern(const std::string& name, const std::string& pattern) override;

 private:
  // The compiled patterns, kept out of this header.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace MetadataRegexExtractor
