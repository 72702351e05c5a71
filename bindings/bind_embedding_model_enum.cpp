/*
 * Exposes the embedding-model choice to Python as an enum. export_values also places HuggingFace
 * and OpenAI directly on the module.
 */
#include "bindings/chunk_functions.h"
#include "chunking/embedding_model.h"

void bind_EmbeddingModelEnum(py::module_& m) {
  py::enum_<Chunk::EmbeddingModel>(m, "EmbeddingModel", R"(
        Modelos de embedding suportados.

        Membros:
            HuggingFace: usa modelos da HuggingFace.
            OpenAI: usa modelos da OpenAI.
    )")
      .value("HuggingFace", Chunk::EmbeddingModel::HuggingFace)
      .value("OpenAI", Chunk::EmbeddingModel::OpenAI)
      .export_values();
}
