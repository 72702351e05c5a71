/*
 * Exposes IEmbeddingOpenAI, the key-setting layer over BaseEmbedding. Python can subclass it
 * through the PyIEmbeddingOpenAI trampoline and supply SetAPIKey and GenerateEmbeddings. Such
 * overrides can run inside native document processing, including on worker threads, which is why
 * ProcessDocuments uses the worker-aware guard.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_i_embedding_openai.h"
#include "bindings/worker_thread_state.h"
#include "embeddings/i_embedding_openai.h"

// BaseEmbedding must be registered first, since pybind11 requires a class's bases to be known when
// the class is defined.
void bind_IEmbeddingOpenAI(py::module_& m) {
  using EmbeddingOpenAI::IEmbeddingOpenAI;
  // The methods are defined again on this class so that Python callers see the apiKey, text,
  // document and maxWorkers keyword names, and these docstrings, on IEmbeddingOpenAI itself.
  py::class_<IEmbeddingOpenAI, Embedding::BaseEmbedding, PyIEmbeddingOpenAI, std::shared_ptr<IEmbeddingOpenAI>>(
      m, "IEmbeddingOpenAI", R"(
        Interface derivada de BaseEmbedding que acrescenta o método puro SetAPIKey, para a chave de API
        necessária para gerar embeddings com a OpenAI.

        Métodos principais:
            SetAPIKey(apiKey: str) -> None
            GenerateEmbeddings(text: list[str]) -> list[float]
            ProcessDocument(document: EmbeddingDocument) -> EmbeddingDocument
            ProcessDocuments(documents: list[EmbeddingDocument], maxWorkers: int) -> list[EmbeddingDocument]
    )")
      .def(py::init<>(), R"(
            Construtor padrão da interface; estenda-a em Python para obter um objeto concreto.
        )")
      .def("SetAPIKey", &IEmbeddingOpenAI::SetAPIKey, py::arg("apiKey"), R"(
            Define a chave de API (a chave da OpenAI) usada para gerar embeddings.
        )")
      .def("GenerateEmbeddings", &IEmbeddingOpenAI::GenerateEmbeddings, py::arg("text"), R"(
            Gera embeddings para uma lista de strings com o modelo configurado (OpenAI).
        )")
      .def("ProcessDocument", &IEmbeddingOpenAI::ProcessDocument, py::arg("document"), R"(
            Gera embeddings, coloca-os no EmbeddingDocument e retorna o documento atualizado.
        )")
      // Releases the GIL while it waits, so workers running a Python
      // override can take it; the arguments and results convert with it held.
      .def("ProcessDocuments", &IEmbeddingOpenAI::ProcessDocuments, py::arg("documents"),
           py::arg("maxWorkers") = 4, py::call_guard<GilReleasedForWorkers>(), R"(
            Gera embeddings para vários documentos em paralelo com até maxWorkers threads (padrão: 4).
        )");
}
