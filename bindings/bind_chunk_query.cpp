/*
 * Exposes ChunkQuery to Python. It chunks loader records, embeds the chunks and keeps those whose
 * cosine similarity to a query embedding reaches a threshold, for one record or for many on a
 * worker pool. No call guard is given, so both methods hold the GIL for their whole run and other
 * Python threads wait until a batch finishes.
 */
#include "bindings/bindings.h"
#include "chunking/chunk_query.h"

// The chunker's team and its embedding back ends never call into Python, so
// ProcessDocuments keeps the GIL.
void bind_ChunkQuery(py::module_& m) {
  using Chunk::ChunkQuery;
  // The shared-pointer holder lets a ChunkQuery created in Python be passed to native code taking
  // std::shared_ptr<ChunkQuery>. The embedding_model default, Chunk::HuggingFace, is turned into a
  // Python object when this definition runs. EmbeddingModel must therefore already be registered,
  // through bind_EmbeddingModelEnum, or the definition throws.
  py::class_<ChunkQuery, std::shared_ptr<ChunkQuery>>(m, "ChunkQuery", R"doc(
        Classe que processa consultas sobre pedaços (chunks) de texto: gera os embeddings
        dos pedaços e avalia a similaridade de cada um com uma consulta dada.
        )doc")
      .def(py::init<int, int, Chunk::EmbeddingModel, const std::string&>(), py::arg("chunk_size") = 100,
           py::arg("overlap") = 20, py::arg("embedding_model") = Chunk::HuggingFace, py::arg("openai_api_key") = "",
           R"doc(
        Cria o processador de consultas.

        Parâmetros:
            chunk_size (int, opcional): tamanho de cada pedaço, em bytes. Padrão 100.
            overlap (int, opcional): sobreposição entre pedaços sucessivos, em bytes. Padrão 20.
            embedding_model (EmbeddingModel, opcional): o modelo a usar, HuggingFace ou OpenAI.
                Padrão HuggingFace.
            openai_api_key (str, opcional): a chave da API da OpenAI, necessária quando
                embedding_model é OpenAI (senão vale a variável OPENAI_API_KEY). Padrão "".
        )doc")
      .def("ProcessSingleDocument", &ChunkQuery::ProcessSingleDocument, py::arg("item"), py::arg("query_embedding"),
           py::arg("similarity_threshold"), R"doc(
        Processa um documento: divide-o em pedaços, gera os embeddings e avalia a
        similaridade de cosseno de cada pedaço com a consulta.

        Parâmetros:
            item (LoaderDataStruct): o registro com o identificador do arquivo e o conteúdo de texto.
            query_embedding (list[float]): o embedding da consulta com que os pedaços são comparados.
            similarity_threshold (float): a similaridade mínima para que um pedaço seja relevante.

        Retorna:
            list[RAGDocument]: os pedaços que atendem ao critério de similaridade, na ordem do texto.
        )doc")
      .def("ProcessDocuments", &ChunkQuery::ProcessDocuments, py::arg("items"), py::arg("query"),
           py::arg("similarity_threshold"), py::arg("max_workers") = 4, R"doc(
        Processa vários documentos em paralelo: pedaços, embeddings e similaridade com a consulta.

        Parâmetros:
            items (list[LoaderDataStruct]): os registros a processar.
            query (str): o texto da consulta, cujo embedding é gerado uma vez para a comparação.
            similarity_threshold (float): a similaridade mínima para que um pedaço seja relevante.
            max_workers (int, opcional): o número máximo de threads. Padrão 4.

        Retorna:
            list[RAGDocument]: os pedaços que atendem ao critério de similaridade, agrupados por registro.
        )doc");
}
