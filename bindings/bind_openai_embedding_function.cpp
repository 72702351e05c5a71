/*
 * Exposes the OpenAI embedding call to Python as a plain module function; bind_ChunkFunctions runs
 * it after the embedding enum.
 */
#include "bindings/chunk_functions.h"
#include "chunking/embedding_openai_chunks.h"

void bind_OpenAIEmbeddingFunction(py::module_& m) {
  m.def("EmbeddingOpeanAI", &EmbeddingOpeanAI, py::arg("chunks"), py::arg("openai_api_key"), R"(
        Gera embeddings pela API da OpenAI, uma requisição por texto.

        Parâmetros:
            chunks (list[str]): os textos.
            openai_api_key (str): a chave de API da OpenAI.

        Retorna:
            list[list[float]]: um vetor de embedding por texto, na ordem dos textos.
    )");
}
