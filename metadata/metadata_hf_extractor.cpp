#include "metadata/metadata_hf_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "core/error_report.h"
#include "core/line_output.h"
#include "core/rag_exception.h"
#include "platform/tokenizer.h"
#include "platform/tokenizer_file.h"

namespace MetadataHFExtractor {

const std::string nerModelPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/model.onnx";
const std::string nerTokenizerPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/tokenizer/tokenizer.json";
const std::string nerLabelMapPath = "models/dbmdz/bert-large-cased-finetuned-conll03-english/label_map.json";

struct MetadataHFExtractor::Impl {
  // Members are destroyed in reverse order: the session before its environment.
  std::shared_ptr<Ort::Env> env;
  Ort::SessionOptions sessionOptions;
  std::shared_ptr<Ort::Session> session;
  std::unique_ptr<tokenizers::Tokenizer> tokenizer;
  std::map<int, std::string> id2label;
};

MetadataHFExtractor::MetadataHFExtractor() : impl_(std::make_unique<Impl>()) {}

MetadataHFExtractor::~MetadataHFExtractor() = default;

::MetadataExtractor::Document MetadataHFExtractor::ProcessDocument(::MetadataExtractor::Document doc) {
  doc.metadata = ExtractMetadata(doc.pageContent);
  return doc;
}

void MetadataHFExtractor::InitializeNERModel() {
  // Waits for running ProcessDocuments calls, whose workers use the model.
  std::unique_lock<std::shared_mutex> lock(state_mutex_);
  // Everything is built aside first, so that a failure leaves the extractor
  // with the model, tokenizer and labels that belong together.
  auto env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "NER");
  impl_->sessionOptions.SetInterOpNumThreads(1);
  auto session = std::make_shared<Ort::Session>(*env, nerModelPath.c_str(), impl_->sessionOptions);
  std::unique_ptr<tokenizers::Tokenizer> tokenizer = tokenizers::TokenizerFromFile(nerTokenizerPath, "InitializeNERModel");
  LoadLabelMap(nerLabelMapPath);
  impl_->env = std::move(env);
  impl_->session = std::move(session);
  impl_->tokenizer = std::move(tokenizer);
  RAGLibrary::PrintLine("Model loaded successfully!");
}

std::vector<std::pair<std::string, std::string>> MetadataHFExtractor::ExtractMetadata(
    const std::vector<std::string>& text) {
  if (!impl_->session || !impl_->tokenizer) {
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
  std::vector<Ort::Value> outputs =
      impl_->session->Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), output_names, 1);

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

void MetadataHFExtractor::LoadLabelMap(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    RAGLibrary::ReportError("Failed to load label map!");
    return;
  }
  const nlohmann::json label_map = nlohmann::json::parse(file);
  std::map<int, std::string> read;
  for (const auto& item : label_map.items()) {
    std::string label = item.value().get<std::string>();
    read.insert_or_assign(std::stoi(item.key()), std::move(label));
  }
  for (auto& [index, label] : read) impl_->id2label.insert_or_assign(index, std::move(label));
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
