#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_i_base_embedding.h"
#include "bindings/worker_thread_state.h"
#include "embeddings/i_base_embedding.h"

void bind_IBaseEmbedding(py::module_& m) {
  using Embedding::IBaseEmbedding;
  py::class_<IBaseEmbedding, PyIBaseEmbedding, std::shared_ptr<IBaseEmbedding>>(m, "IBaseEmbedding", R"(
        Interface base para gerar embeddings de textos ou documentos.

        Métodos:
            GenerateEmbeddings: gera o embedding de uma lista de textos.
            ProcessDocument: processa um documento.
            ProcessDocuments: processa vários documentos em paralelo.
    )")
      // IBaseEmbedding has no virtual destructor: the holder is made from the
      // trampoline's own shared pointer so it deletes the object as the type
      // it was created as.
      .def(py::init([] { return std::shared_ptr<IBaseEmbedding>(std::make_shared<PyIBaseEmbedding>()); }), R"(
            Construtor padrão da interface, feita para ser estendida em Python.
        )")
      .def("GenerateEmbeddings", &IBaseEmbedding::GenerateEmbeddings, py::arg("text"), R"(
            Gera embeddings para um vetor de strings.

            Parâmetros:
                text (list[str]): os textos.

            Retorna:
                list[float]: o vetor de embedding.
        )")
      .def("ProcessDocument", &IBaseEmbedding::ProcessDocument, py::arg("document"), R"(
            Gera embeddings e os coloca em um documento de embedding.

            Parâmetros:
                document (EmbeddingDocument): o documento a processar.

            Retorna:
                EmbeddingDocument: o documento com os embeddings preenchidos.
        )")
      // Releases the GIL while it waits, so workers running a Python
      // override can take it; the arguments and results convert with it held.
      .def("ProcessDocuments", &IBaseEmbedding::ProcessDocuments, py::arg("documents"), py::arg("maxWorkers") = 4,
           py::call_guard<GilReleasedForWorkers>(), R"(
            Processa vários documentos em paralelo.

            Parâmetros:
                documents (list[EmbeddingDocument]): os documentos a processar.
                maxWorkers (int): o número máximo de threads; padrão: 4.

            Retorna:
                list[EmbeddingDocument]: os documentos processados.
        )");
}
