#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bindings/trampoline.h"
#include "core/document_records.h"
#include "metadata/i_metadata_hf_extractor.h"

// Lets a Python subclass of IMetadataHFExtractor supply its operations.
// ProcessDocuments is not overridden: the native worker pool runs and its
// workers reach the Python ProcessDocument.
class PyIMetadataHFExtractor : public ::MetadataHFExtractor::IMetadataHFExtractor {
 public:
  using Document = ::MetadataExtractor::Document;
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  PyIMetadataHFExtractor() = default;
  ~PyIMetadataHFExtractor() override = default;

  Document ProcessDocument(Document doc) override {
    QUILLMARK_OVERRIDE_PURE("MetadataHFExtractor::IMetadataHFExtractor", Document,
                            ::MetadataHFExtractor::IMetadataHFExtractor, ProcessDocument, doc);
  }

  void InitializeNERModel() override {
    QUILLMARK_OVERRIDE_PURE("MetadataHFExtractor::IMetadataHFExtractor", void,
                            ::MetadataHFExtractor::IMetadataHFExtractor, InitializeNERModel, );
  }

  Pairs ExtractMetadata(const std::vector<std::string>& text) override {
    QUILLMARK_OVERRIDE_PURE("MetadataHFExtractor::IMetadataHFExtractor", Pairs,
                            ::MetadataHFExtractor::IMetadataHFExtractor, ExtractMetadata, text);
  }
};
