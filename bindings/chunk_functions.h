#pragma once

// The parts of registration step bind_ChunkFunctions, each in its own file,
// run in this order: the enum, then the functions that name it.

#include "bindings/bindings.h"

void bind_EmbeddingModelEnum(py::module_& m);           // EmbeddingModel (HuggingFace, OpenAI), exported
void bind_LocalEmbeddingFunctions(py::module_& m);      // MeanPooling, NormalizeEmbeddings, EmbeddingModelBatch, EmbeddingHuggingFaceTransformers
void bind_OpenAIEmbeddingFunction(py::module_& m);      // EmbeddingOpeanAI
void bind_TensorFunction(py::module_& m);               // toTensor
void bind_SplitFunctions(py::module_& m);               // SplitText, SplitTextByCount
