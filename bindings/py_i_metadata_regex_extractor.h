#pragma once

#include <string>
#include <vector>

#include "bindings/trampoline.h"
#include "core/document_records.h"
#include "metadata/i_metadata_regex_extractor.h"

// Lets a Python subclass of IMetadataRegexExtractor supply its operations.
// ProcessDocuments raises without an override, although the native class
// inherits the worker pool: a Python regex extractor brings its own.
class PyIMetadataRegexExtractor : public ::MetadataRegexExtractor::IMetadataRegexExtractor {
 public:
  using Document = ::MetadataExtractor::Document;
  using DocumentList = std::vector<Document>;

  PyIMetadataRegexExtractor() = default;
  ~PyIMetadataRegexExtractor() override = default;

  Document ProcessDocument(Document doc) override {
    QUILLMARK_OVERRIDE_PURE("MetadataRegexExtractor::IMetadataRegexExtractor", Document,
                            ::MetadataRegexExtractor::IMetadataRegexExtractor, ProcessDocument, doc);
  }

  DocumentList ProcessDocuments(DocumentList docs, const int& maxWorkers) override {
    QUILLMARK_OVERRIDE_PURE("MetadataRegexExtractor::IMetadataRegexExtractor", DocumentList,
                            ::MetadataRegexExtractor::IMetadataRegexExtractor, ProcessDocuments, docs, maxWorkers);
  }

  void AddPattern(const std::string& name, const std::string& pattern) override {
    QUILLMARK_OVERRIDE_PURE("MetadataRegexExtractor::IMetadataRegexExtractor", void,
                            ::MetadataRegexExtractor::IMetadataRegexExtractor, AddPattern, name, pattern);
  }
};
