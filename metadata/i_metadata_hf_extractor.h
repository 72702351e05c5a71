#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/document_records.h"
#include "metadata/metadata_extractor.h"

namespace MetadataHFExtractor {

// Interface of the extractors that label tokens with named-entity labels
// computed by a token-classification model.
class IMetadataHFExtractor : public ::MetadataExtractor::MetadataExtractor {
 public:
  ~IMetadataHFExtractor() override = default;

  ::MetadataExtractor::Document ProcessDocument(::MetadataExtractor::Document doc) override = 0;

  // Loads the model, its tokenizer and its label map.
  virtual void InitializeNERModel() = 0;

  // One (token text, label) pair per token of the joined text.
  virtual std::vector<std::pair<std::string, std::string>> ExtractMetadata(const std::vector<std::string>& text) = 0;
};

}  // namespace MetadataHFExtractor
