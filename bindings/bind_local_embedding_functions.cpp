/*
 * Exposes the local embedding helpers as module functions: mask-weighted pooling of token
 * embeddings, scaling to unit length, and embedding text lists with a local ONNX model or a fixed
 * HuggingFace model. None has a call guard, so all of them run with the GIL held. Vectors cross as
 * Python lists, each converted to a new native vector on every call.
 */
#include "bindings/chunk_functions.h"
#include "chunking/local_embeddings.h"

void bind_LocalEmbeddingFunctions(py::module_& m) {
  // token_embeddings is one flat list with embedding_size values per token. For example, two
  // tokens with embedding_size 3 give six values, and attention_mask then holds two entries.
  m.def("MeanPooling", &MeanPooling, py::arg("token_embeddings"), py::arg("attention_mask"),
        py::arg("embedding_size"),
        R"(
        Calcula a média dos embeddings dos tokens segundo a máscara de atenção.

        Parâmetros:
            token_embeddings (list[float]): embeddings dos tokens, uma linha de embedding_size valores por token.
            attention_mask (list[int]): máscara de atenção, 1 para os tokens considerados e 0 para os demais.
            embedding_size (int): tamanho de cada embedding.

        Retorna:
            list[float]: a média dos embeddings.
        )");
  // The native function scales its argument in place; a Python list cannot
  // be changed through the converted copy, so the scaled list is returned.
  m.def(
      "NormalizeEmbeddings",
      [](std::vector<float> embeddings) {
        NormalizeEmbeddings(embeddings);
        return embeddings;
      },
      py::arg("embeddings"),
      R"(
        Normaliza os embeddings para norma euclidiana 1.

        Parâmetros:
            embeddings (list[float]): os embeddings a normalizar (a lista passada não é alterada).

        Retorna:
            list[float]: os embeddings normalizados.
        )");
  m.def("EmbeddingModelBatch", &EmbeddingModelBatch, py::arg("chunks"), py::arg("model"), py::arg("batch_size") = 32,
        R"(
        Gera embeddings para um lote de chunks com um modelo local (models/<model>/model.onnx e tokenizer.json).

        Parâmetros:
            chunks (list[str]): os textos.
            model (str): o nome do modelo.
            batch_size (int, opcional): quantos textos por execução do modelo. Padrão: 32.

        Retorna:
            list[list[float]]: um embedding de norma 1 por texto, na ordem dos textos.
        )");
  // Unlike EmbeddingModelBatch, this takes no model name or batch size.
  m.def("EmbeddingHuggingFaceTransformers", &EmbeddingHuggingFaceTransformers, py::arg("chunks"),
        R"(
        Gera embeddings com o modelo HuggingFace "sentence-transformers/all-MiniLM-L6-v2".

        Parâmetros:
            chunks (list[str]): os textos.

        Retorna:
            list[list[float]]: um embedding por texto, na ordem dos textos.
        )");
}
