/*
 * Registers the embedding-model enum and the embedding, tensor and split helpers in one call.
 */
#include "bindings/chunk_functions.h"

void bind_ChunkFunctions(py::module_& m) {
  bind_EmbeddingModelEnum(m);
  bind_LocalEmbeddingFunctions(m);
  bind_OpenAIEmbeddingFunction(m);
  bind_TensorFunction(m);
  bind_SplitFunctions(m);
}
