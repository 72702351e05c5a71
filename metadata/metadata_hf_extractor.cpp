#include "metadata/metadata_hf_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "core/error_report.h"
#include "core/line_output.h"
#include "core/process_local_shared_mutex.h"
#include "core/rag_exception.h"
#include "platform/onnx_runtime.h"
#include "platform/tokenizer.h"
#include "platform/tokenizer_file.h"

namespace MetadataHFExtractor {

const std::string nerModelPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/model.onnx";
const std::string nerTokenizerPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/tokenizer/tokenizer.json";
const std::string nerLabelMapPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/label_map.json";

struct MetadataHFExtractor::Impl {
  // The model's session for this process: a forked child loads its own at
  // its first run (platform/onnx_runtime.h).
  std::shared_ptr<platform::OrtModelSession> SessionOfThisProcess() {
    std::string path;
    {
      // Shared: a fork while a run starts leaves the child the extractor.
      std::shared_lock<RAGLibrary::ProcessLocalSharedMutex> lock(session_mutex);
      if (!session || session->MadeInThisProcess()) return session;
      path = session->path();
    }
    // Loaded outside the lock, which is held only to swap it in.
    auto own = std::make_shared<platform::OrtModelSession>(path);
    std::lock_guard<RAGLibrary::ProcessLocalSharedMutex> lock(session_mutex);
    if (session && !session->MadeInThisProcess()) session = std::move(own);
    return session;
  }

  void ReplaceSession(std::shared_ptr<platform::OrtModelSession> made) {
    std::lock_guard<RAGLibrary::ProcessLocalSharedMutex> lock(session_mutex);
    session = std::move(made);
  }

  // Guards session, which a child replaces while other threads may run.
  RAGLibrary::ProcessLocalSharedMutex session_mutex{"The extractor's model session"};
  std::shared_ptr<platform::OrtModelSession> session;
  std::unique_ptr<tokenizers::Tokenizer> tokenizer;
  std::map<int, std::string> id2label;
};

namespace {

// The JSON object (or array) of index -> label at path; nullopt, reported on
// standard error, when the file cannot be opened.
std::optional<std::map<int, std::string>> ReadLabelMap(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    RAGLibrary::ReportError("Failed to load label map!");
    return std::nullopt;
  }
  const nlohmann::json label_map = nlohmann::json::parse(file);
  std::map<int, std::string> read;
  for (const auto& item : label_map.items()) {
    std::string label = item.value().get<std::string>();
    read.insert_or_assign(std::stoi(item.key()), std::move(label));
  }
  return read;
}

}  // namespace

MetadataHFExtractor::MetadataHFExtractor() : impl_(std::make_unique<Impl>()) {}

MetadataHFExtractor::~MetadataHFExtractor() = default;

::MetadataExtractor::Document MetadataHFExtractor::ProcessDocument(::MetadataExtractor::Document doc) {
  doc.metadata = ExtractMetadata(doc.pageContent);
  return doc;
}

void MetadataHFExtractor::InitializeNERModel() {
  // Everything is built aside first, so that a failure leaves the extractor
  // with the model, tokenizer and labels that belong together, and the
  // state lock is held only to swap them in.
  auto session = std::make_shared<platform::OrtModelSession>(nerModelPath);
  std::unique_ptr<tokenizers::Tokenizer> tokenizer = tokenizers::TokenizerFromFile(nerTokenizerPath, "InitializeNERModel");
  std::optional<std::map<int, std::string>> labels = ReadLabelMap(nerLabelMapPath);
  {
    // Waits for running ProcessDocuments calls, whose workers use the model.
    std::unique_lock<RAGLibrary::ProcessLocalSharedMutex> lock(state_mutex_);
    impl_->ReplaceSession(std::move(session));
    impl_->tokenizer = std::move(tokenizer);
    if (labels) {
      for (auto& [index, label] : *labels) impl_->id2label.insert_or_assign(index, std::move(label));
    }
  }
  RAGLibrary::PrintLine("Model loaded successfully!");
}

std::vector<std::pair<std::string, std::string>> MetadataHFExtractor::ExtractMetadata(
    const std::vector<std::string>& text) {
  const std::shared_ptr<platform::OrtModelSession> session = impl_->SessionOfThisProcess();
  if (!session || !impl_->tokenizer) {
    throw RAGLibrary::RagException("ExtractMetadata: no NER model loaded; call InitializeNERModel first");
  }
  if (impl_->id2label.empty()) {
    throw RAGLibrary::RagException(
        fmt::format("ExtractMetadata: no labels; the label map '{}' was missing or empty", nerLabelMapPath));
  }
  std::string joined;
  for (const std::string& piece : text) {
    joined += piece;
    joined += " ";
  }
  const std::vector<int32_t> ids = impl_->tokenizer->Encode(joined);
  const std::size_t token_count = ids.size();

  // The tensors are views over these arrays, which outlive the run.
  std::vector<int64_t> input_ids(ids.begin(), ids.end());
  std::vector<int64_t> attention_mask(token_count);
  std::transform(input_ids.begin(), input_ids.end(), attention_mask.begin(),
                 [](int64_t id) { return id > 0 ? 1 : 0; });
  std::vector<int64_t> token_type_ids(token_count, 0);
  const std::vector<int64_t> shape = {1, static_cast<int64_t>(token_count)};

  Ort::MemoryInfo memory_info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> inputs;
  for (std::vector<int64_t>* array : {&input_ids, &attention_mask, &token_type_ids}) {
    inputs.push_back(
        Ort::Value::CreateTensor<int64_t>(memory_info, array->data(), array->size(), shape.data(), shape.size()));
  }
  const char* input_names[] = {"input_ids", "attention_mask", "token_type_ids"};
  const char* output_names[] = {"logits"};
  std::vector<Ort::Value> outputs = session->Run(input_names, inputs.data(), inputs.size(), output_names, 1);

  // Rows are as wide as the label map; a model whose output disagrees would
  // have rows misaligned with tokens or read past the tensor.
  const std::size_t label_count = impl_->id2label.size();
  Ort::TensorTypeAndShapeInfo info = outputs.at(0).GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> logits_shape = info.GetShape();
  const std::vector<int64_t> wanted = {1, static_cast<int64_t>(token_count), static_cast<int64_t>(label_count)};
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || logits_shape != wanted) {
    throw RAGLibrary::RagException(fmt::format(
        "ExtractMetadata: the model output 'logits' must be float [{}] for {} tokens and {} labels, got {} [{}]",
        fmt::join(wanted, ", "), token_count, label_count,
        info.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? "float" : "non-float",
        fmt::join(logits_shape, ", ")));
  }
  std::vector<std::string> labels = GetTokenLabels(outputs[0].GetTensorData<float>(), token_count, label_count);

  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(token_count);
  for (std::size_t j = 0; j < token_count; ++j) {
    pairs.emplace_back(impl_->tokenizer->IdToToken(ids[j]), std::move(labels[j]));
  }
  return pairs;
}

std::vector<float> MetadataHFExtractor::Softmax(const std::vector<float>& row) {
  std::vector<float> e(row.size());
  if (row.empty()) return e;
  const float m = *std::max_element(row.begin(), row.end());
  float sum = 0.0f;
  for (std::size_t k = 0; k < row.size(); ++k) {
    e[k] = std::exp(row[k] - m);
    sum += e[k];
  }
  for (float& value : e) value /= sum;
  return e;
}

std::vector<std::string> MetadataHFExtractor::GetTokenLabels(const float* logits, std::size_t token_count,
                                                             std::size_t label_count) {
  std::vector<std::string> labels;
  labels.reserve(token_count);
  for (std::size_t i = 0; i < token_count; ++i) {
    const float* start = logits + i * label_count;
    std::vector<float> probabilities = Softmax(std::vector<float>(start, start + label_count));
    // max_element keeps the first of equal largest values.
    const auto best = std::max_element(probabilities.begin(), probabilities.end()) - probabilities.begin();
    labels.push_back(impl_->id2label.at(static_cast<int>(best)));
  }
  return labels;
}

}  // namespace MetadataHFExtractor
