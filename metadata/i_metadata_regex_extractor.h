#pragma once

#include <string>

#include "core/document_records.h"
#include "metadata/metadata_extractor.h"

namespace MetadataRegexExtractor {

// Interface of the extractors that label text pieces with named patterns.
class IMetadataRegexExtractor : public ::MetadataExtractor::MetadataExtractor {
 public:
  ~IMetadataRegexExtractor() override = default;

  ::MetadataExtractor::Document ProcessDocument(::MetadataExtractor::Document doc) override = 0;

  // Stores pattern under name, replacing an entry of that name.
  virtual void AddPattern(const std::string& name, const std::string& pattern) = 0;
};

}  // namespace MetadataRegexExtractor
