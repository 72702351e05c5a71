/*
 * Trampoline that sends IMetadataExtractor's two virtual calls to a Python subclass's methods
 * through QUILLMARK_OVERRIDE_PURE from trampoline.h.
 */
#pragma once

#include <vector>

#include "bindings/trampoline.h"
#include "core/document_records.h"
#include "metadata/i_metadata_extractor.h"

// Lets a Python subclass of IMetadataExtractor supply both operations;
// without an override each raises RuntimeError.
class PyIMetadataExtractor : public ::MetadataExtractor::IMetadataExtractor {
 public:
  using Document = ::MetadataExtractor::Document;
  using DocumentList = std::vector<Document>;

  PyIMetadataExtractor() = default;

  // doc is taken by value, so the override works on its own Document, and the Document it returns
  // is what the caller gets.
  Document ProcessDocument(Document doc) override {
    QUILLMARK_OVERRIDE_PURE("MetadataExtractor::IMetadataExtractor", Document,
                            ::MetadataExtractor::IMetadataExtractor, ProcessDocument, doc);
  }

  // maxWorkers is passed to the Python method unchanged; there is no native implementation to fall
  // back on.
  DocumentList ProcessDocuments(DocumentList docs, const int& maxWorkers) override {
    QUILLMARK_OVERRIDE_PURE("MetadataExtractor::IMetadataExtractor", DocumentList,
                            ::MetadataExtractor::IMetadataExtractor, ProcessDocuments, docs, maxWorkers);
  }
};
