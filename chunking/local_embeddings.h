#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Sentence embeddings from a transformer model on disk, run through ONNX
// Runtime: "models/<model>/model.onnx" with "models/<model>/tokenizer.json",
// relative to the current working directory. Each call loads both anew and
// shares nothing, so calls may run on several threads at once.

// One unit-length vector per text of chunks, in input order, computed
// batch_size texts per model run. Throws RagException for a model name
// holding a NUL byte (before any file is read) and for batch_size < 1;
// a missing or unloadable model raises ONNX Runtime's exception (before the
// tokenizer file is read), an unreadable tokenizer file FileReader's
// RagException, a tokenizer.json this layer cannot encode with a
// RagException naming the file; every failure discards the whole result.
std::vector<std::vector<float>> EmbeddingModelBatch(const std::vector<std::string>& chunks, const std::string& model,
                                                    int batch_size);

// EmbeddingModelBatch(chunks, "sentence-transformers/all-MiniLM-L6-v2", 32).
std::vector<std::vector<float>> EmbeddingHuggingFaceTransformers(const std::vector<std::string>& chunks);

// Mean of the rows of token_embeddings (embedding_size values each) whose
// mask entry is exactly 1, divided by the sum of the whole mask (at least 1).
// Rows without a mask entry count as masked out; embedding_size 0 gives an
// empty vector.
std::vector<float> MeanPooling(const std::vector<float>& token_embeddings, const std::vector<int64_t>& attention_mask,
                               std::size_t embedding_size);

// Scales embeddings in place to Euclidean norm 1 (a zero vector becomes NaNs).
void NormalizeEmbeddings(std::vector<float>& embeddings);
