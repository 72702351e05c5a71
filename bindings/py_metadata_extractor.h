#pragma once

#include <vector>

#include "bindings/trampoline.h"
#include "core/document_records.h"
#include "metadata/metadata_extractor.h"

// Lets a Python subclass of MetadataExtractor supply ProcessDocument, which
// the native ProcessDocuments then calls from its worker threads. Inside this
// class the bare name MetadataExtractor is the base class, hence the "::".
class PyMetadataExtractor : public ::MetadataExtractor::MetadataExtractor {
 public:
  using Document = ::MetadataExtractor::Document;
  using DocumentList = std::vector<Document>;

  PyMetadataExtractor() = default;
  ~PyMetadataExtractor() override = default;

  Document ProcessDocument(Document doc) override {
    QUILLMARK_OVERRIDE_PURE("::MetadataExtractor::MetadataExtractor", Document,
                            ::MetadataExtractor::MetadataExtractor, ProcessDocument, doc);
  }

  DocumentList ProcessDocuments(DocumentList docs, const int& maxWorkers) override {
    QUILLMARK_OVERRIDE(DocumentList, ::MetadataExtractor::MetadataExtractor, ProcessDocuments, docs, maxWorkers);
  }
};
