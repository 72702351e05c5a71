#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/document_records.h"
#include "metadata/i_metadata_hf_extractor.h"

namespace MetadataHFExtractor {

// Where InitializeNERModel finds its files, relative to the working folder.
extern const std::string nerModelPath;
extern const std::string nerTokenizerPath;
extern const std::string nerLabelMapPath;

// Labels every token of a document's text with a named-entity label from a
// BERT token-classification model run by ONNX Runtime on the CPU. Loads
// nothing until InitializeNERModel. ExtractMetadata and ProcessDocument may
// run on several threads at once; InitializeNERModel waits for running
// ProcessDocuments calls (see MetadataExtractor).
class MetadataHFExtractor : public IMetadataHFExtractor {
 public:
  MetadataHFExtractor();
  ~MetadataHFExtractor() override;

  // Replaces doc.metadata with ExtractMetadata(doc.pageContent).
  ::MetadataExtractor::Document ProcessDocument(::MetadataExtractor::Document doc) override;

  // Loads the model, the tokenizer and the label map (entries of an index
  // already present are replaced) and prints "Model loaded successfully!". A missing label map is reported on
  // standard error and leaves the labels as they were; any other failure
  // throws and leaves the extractor as it was (a tokenizer.json that cannot
  // be used: RagException naming that file).
  void InitializeNERModel() override;

  // Joins text with a space after each piece, runs the model once over the
  // whole joined text and returns (token, label) for every token, special
  // tokens and word pieces included. Throws RagException before a successful
  // InitializeNERModel, with no labels, or when the model's output does not
  // have one row of label-map width per token; std::out_of_range when the
  // label map has no entry for a predicted index. In a process forked after
  // the model was loaded, the first call loads the model's session again,
  // for this process's threads (platform/onnx_runtime.h).
  std::vector<std::pair<std::string, std::string>> ExtractMetadata(const std::vector<std::string>& text) override;

 private:
  // exp(row - max) / sum, in single precision.
  std::vector<float> Softmax(const std::vector<float>& row);
  // The label of the first largest probability of each row of label_count.
  std::vector<std::string> GetTokenLabels(const float* logits, std::size_t token_count, std::size_t label_count);

  // ONNX Runtime objects, the tokenizer and the labels, kept out of this header.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace MetadataHFExtractor
