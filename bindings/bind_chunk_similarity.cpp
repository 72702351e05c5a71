/*
 * Exposes ChunkSimilarity to Python. It splits each loader record into chunks and embeds them with
 * the chosen model, either one record at a time or several on a worker pool. Both methods keep the
 * GIL for their whole run because nothing they reach calls into Python, so a long batch blocks
 * other Python threads meanwhile.
 */
#include "bindings/bindings.h"
#include "chunking/chunk_similarity.h"

// The chunker's team and its embedding back ends never call into Python, so
// ProcessDocuments keeps the GIL.
void bind_ChunkSimilarity(py::module_& m) {
  using Chunk::ChunkSimilarity;
  // Unlike ChunkQuery, this class uses pybind11's default unique-pointer holder, so a Python-owned
  // ChunkSimilarity cannot be handed to native code expecting a shared pointer. The HuggingFace
  // default for embedding_model is converted when the constructor is defined, so EmbeddingModel
  // must be registered first.
  py::class_<ChunkSimilarity>(m, "ChunkSimilarity", R"doc(
        Classe que transforma registros LoaderDataStruct em pedaços (chunks) e embeddings para
        avaliar a similaridade entre os documentos, com opções para o tamanho dos pedaços, a
        sobreposição, o modelo de embeddings (HuggingFace ou OpenAI) e a chave da API da OpenAI
        quando necessária.
        )doc")
      .def(py::init<int, int, Chunk::EmbeddingModel, const std::string&>(), py::arg("chunk_size") = 100,
           py::arg("overlap") = 20, py::arg("embedding_model") = Chunk::HuggingFace, py::arg("openai_api_key") = "",
           R"doc(
        Cria o divisor por similaridade.

        Parâmetros:
            chunk_size (int, opcional): tamanho dos pedaços, em bytes. Padrão 100.
            overlap (int, opcional): sobreposição entre pedaços sucessivos, em bytes. Padrão 20.
            embedding_model (EmbeddingModel, opcional): HuggingFace ou OpenAI. Padrão HuggingFace.
            openai_api_key (str, opcional): a chave da API da OpenAI, só quando embedding_model é
                OpenAI (senão vale a variável OPENAI_API_KEY). Padrão "".
        )doc")
      .def("ProcessSingleDocument", &ChunkSimilarity::ProcessSingleDocument, py::arg("item"), R"doc(
        Divide o conteúdo de um LoaderDataStruct em pedaços e gera os seus embeddings com o
        modelo escolhido; os pedaços vêm do mais central ao menos central.

        Parâmetros:
            item (LoaderDataStruct): o registro com o identificador e o conteúdo de texto.

        Retorna:
            list[RAGDocument]: os documentos dos pedaços resultantes.
        )doc")
      .def("ProcessDocuments", &ChunkSimilarity::ProcessDocuments, py::arg("items"), py::arg("max_workers") = 4,
           R"doc(
        Como ProcessSingleDocument, para vários registros em paralelo, com até max_workers threads.

        Parâmetros:
            items (list[LoaderDataStruct]): os registros a processar.
            max_workers (int, opcional): o número máximo de threads. Padrão 4.

        Retorna:
            list[RAGDocument]: os documentos dos pedaços de todos os registros, concatenados.
        )doc");
}
