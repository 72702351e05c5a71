/*
 * Turns texts into unit sentence vectors with an ONNX transformer. EmbeddingModelBatch loads the
 * session and tokenizer once per call. For each slice of batch_size texts it tokenizes, lays the
 * ids into padded row-major arrays with LayOut, and runs the model for last_hidden_state. It then
 * pools each text's token rows with MeanPooling and scales them with NormalizeEmbeddings. The
 * attention mask built by LayOut is what tells MeanPooling which rows are real tokens.
 * EmbeddingHuggingFaceTransformers only fixes the model name and batch size.
 */
#include "chunking/local_embeddings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <onnxruntime_cxx_api.h>

#include "core/nul_byte_check.h"
#include "core/rag_exception.h"
#include "platform/onnx_runtime.h"
#include "platform/tokenizer.h"
#include "platform/tokenizer_file.h"

namespace {

// The three model inputs of one batch, laid out sequence after sequence.
struct BatchInputs {
  // Row-major: sequence j occupies indices j*tokens_per_sequence up to (j+1)*tokens_per_sequence.
  std::vector<int64_t> input_ids;
  std::vector<int64_t> attention_mask;
  // Never written after the assign below, so every token gets segment 0.
  std::vector<int64_t> token_type_ids;
  // The longest sequence's token count; it is 0 when the batch is empty or every sequence is
  // empty.
  std::size_t tokens_per_sequence = 0;
};

// Files whose tokenizer pads the batch give sequences of one length. When a
// file does not pad, shorter sequences get id 0 (mask 0) up to the longest,
// so the tensor shape matches the data and every sequence keeps its own rows.
BatchInputs LayOut(const std::vector<std::vector<int32_t>>& sequences) {
  BatchInputs inputs;
  // Example: sequences of 3 and 5 ids give tokens_per_sequence 5 and arrays of 10 entries, with
  // positions 3 and 4 of the first one left as padding.
  for (const auto& ids : sequences) inputs.tokens_per_sequence = std::max(inputs.tokens_per_sequence, ids.size());
  const std::size_t total = sequences.size() * inputs.tokens_per_sequence;
  inputs.input_ids.assign(total, 0);
  inputs.attention_mask.assign(total, 0);
  inputs.token_type_ids.assign(total, 0);
  for (std::size_t j = 0; j < sequences.size(); ++j) {
    const std::size_t offset = j * inputs.tokens_per_sequence;
    for (std::size_t k = 0; k < sequences[j].size(); ++k) {
      const int64_t id = sequences[j][k];
      inputs.input_ids[offset + k] = id;
      // The mask follows the id value, not the position. Any id of 0 or below inside a sequence is
      // masked out just like padding.
      inputs.attention_mask[offset + k] = id > 0 ? 1 : 0;
    }
  }
  return inputs;
}

}  // namespace

std::vector<std::vector<float>> EmbeddingModelBatch(const std::vector<std::string>& chunks, const std::string& model,
                                                    int batch_size) {
  // The name becomes two file paths, which C interfaces would cut at a NUL.
  RAGLibrary::RequireNoNulByte(model, "Model name");
  // Checked before the loop because step must be positive for start to advance.
  if (batch_size < 1) {
    throw RAGLibrary::RagException(
        fmt::format("EmbeddingModelBatch '{}': batch_size must be 1 or more, got {}", model, batch_size));
  }
  const std::string model_path = fmt::format("models/{}/model.onnx", model);
  const std::string tokenizer_path = fmt::format("models/{}/tokenizer.json", model);

  // The session is built before the tokenizer, so a missing model fails before tokenizer.json is
  // read.
  platform::OrtModelSession session(model_path);
  const std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      tokenizers::TokenizerFromFile(tokenizer_path, "EmbeddingModelBatch");
  // The tensors are views over the batch's own arrays.
  const Ort::MemoryInfo memory_info = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);

  constexpr std::array<const char*, 3> kInputNames = {"input_ids", "attention_mask", "token_type_ids"};
  constexpr std::array<const char*, 1> kOutputNames = {"last_hidden_state"};

  std::vector<std::vector<float>> result;
  const std::size_t step = static_cast<std::size_t>(batch_size);
  // Example: 70 chunks with step 32 give the batches [0,32), [32,64) and [64,70). An empty list
  // runs no batch and returns an empty result.
  for (std::size_t start = 0; start < chunks.size(); start += step) {
    const std::size_t end = std::min(start + step, chunks.size());
    const std::vector<std::string> texts(chunks.begin() + static_cast<std::ptrdiff_t>(start),
                                         chunks.begin() + static_cast<std::ptrdiff_t>(end));
    // inputs must stay alive through session.Run because the tensors created below point into its
    // arrays.
    BatchInputs inputs = LayOut(tokenizer->EncodeBatch(texts));
    const std::size_t sequences = texts.size();
    const std::size_t length = inputs.tokens_per_sequence;

    const std::array<int64_t, 2> shape = {static_cast<int64_t>(sequences), static_cast<int64_t>(length)};
    std::array<Ort::Value, 3> tensors = {
        Ort::Value::CreateTensor<int64_t>(memory_info, inputs.input_ids.data(), inputs.input_ids.size(),
                                          shape.data(), shape.size()),
        Ort::Value::CreateTensor<int64_t>(memory_info, inputs.attention_mask.data(), inputs.attention_mask.size(),
                                          shape.data(), shape.size()),
        Ort::Value::CreateTensor<int64_t>(memory_info, inputs.token_type_ids.data(), inputs.token_type_ids.size(),
                                          shape.data(), shape.size()),
    };
    std::vector<Ort::Value> outputs =
        session.Run(kInputNames.data(), tensors.data(), tensors.size(), kOutputNames.data(), kOutputNames.size());

    const auto output_info = outputs.front().GetTensorTypeAndShapeInfo();
    const std::vector<int64_t> output_shape = output_info.GetShape();
    // Rows are read by position: an output of another shape would be read
    // past its end or mixed between texts.
    if (output_shape.size() != 3 || output_shape[0] != shape[0] || output_shape[1] != shape[1]) {
      throw RAGLibrary::RagException(fmt::format(
          "EmbeddingModelBatch '{}': output last_hidden_state has shape [{}], expected [{}, {}, hidden size]",
          model_path, fmt::join(output_shape, ", "), sequences, length));
    }
    // The number of hidden values per token. Text j's block in the output starts at
    // j*length*hidden.
    const auto hidden = static_cast<std::size_t>(output_shape[2]);
    const float* hidden_states = outputs.front().GetTensorData<float>();

    result.reserve(result.size() + sequences);
    for (std::size_t j = 0; j < sequences; ++j) {
      const std::size_t offset = j * length;
      // Text j's token rows are length*hidden floats. For example, with length 5 and hidden 4,
      // text 1 reads floats 20 up to but not including 40.
      const std::vector<float> rows(hidden_states + offset * hidden, hidden_states + (offset + length) * hidden);
      const std::vector<int64_t> mask(inputs.attention_mask.begin() + static_cast<std::ptrdiff_t>(offset),
                                      inputs.attention_mask.begin() + static_cast<std::ptrdiff_t>(offset + length));
      // The matching mask slice has 0 for LayOut's padding, so padded rows neither add to the sum
      // nor raise the divisor.
      std::vector<float> pooled = MeanPooling(rows, mask, hidden);
      NormalizeEmbeddings(pooled);
      result.push_back(std::move(pooled));
    }
  }
  return result;
}

std::vector<std::vector<float>> EmbeddingHuggingFaceTransformers(const std::vector<std::string>& chunks) {
  return EmbeddingModelBatch(chunks, "sentence-transformers/all-MiniLM-L6-v2", 32);
}

std::vector<float> MeanPooling(const std::vector<float>& token_embeddings, const std::vector<int64_t>& attention_mask,
                               std::size_t embedding_size) {
  std::vector<float> pooled(embedding_size, 0.0f);
  if (embedding_size == 0) return pooled;
  // Only whole rows are read; a trailing partial row is ignored.
  const std::size_t rows = token_embeddings.size() / embedding_size;
  for (std::size_t i = 0; i < rows && i < attention_mask.size(); ++i) {
    if (attention_mask[i] != 1) continue;
    const float* row = token_embeddings.data() + i * embedding_size;
    for (std::size_t d = 0; d < embedding_size; ++d) pooled[d] += row[d];
  }
  // Summed as a 32-bit int, every entry as it is: values other than 0 and 1,
  // and entries past the last row, still count.
  int32_t divisor = 0;
  for (const int64_t value : attention_mask) divisor = static_cast<int32_t>(divisor + value);
  // The clamp avoids dividing by zero when the entries sum to 0 or less, leaving the sums as they
  // are. For example, mask {1, 1, 0} divides by 2 and mask {0, 0} divides by 1.
  if (divisor < 1) divisor = 1;
  for (float& value : pooled) value /= static_cast<float>(divisor);
  return pooled;
}

void NormalizeEmbeddings(std::vector<float>& embeddings) {
  float sum = 0.0f;
  for (const float value : embeddings) sum += value * value;
  const float norm = std::sqrt(sum);
  // Every value is divided by the same norm. For example, {3, 4} has norm 5 and becomes {0.6,
  // 0.8}.
  for (float& value : embeddings) value /= norm;
}
