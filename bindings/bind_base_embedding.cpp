/*
 * Exposes BaseEmbedding to Python as a subclass of IBaseEmbedding, with the PyBaseEmbedding
 * trampoline so Python classes can supply GenerateEmbeddings and override the document methods.
 * ProcessDocuments hands work to native workers, and the worker-aware guard lets a Python override
 * run on those threads.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_base_embedding.h"
#include "bindings/worker_thread_state.h"
#include "embeddings/base_embedding.h"

// IBaseEmbedding has to be registered before this runs, since pybind11 requires a class's listed
// base to be known when the class is defined.
void bind_BaseEmbedding(py::module_& m) {
  using Embedding::BaseEmbedding;
  // The shared-pointer holder must match the one used for IBaseEmbedding, because pybind11
  // requires a derived class to use the same holder type as its bases.
  py::class_<BaseEmbedding, Embedding::IBaseEmbedding, PyBaseEmbedding, std::shared_ptr<BaseEmbedding>>(
      m, "BaseEmbedding", R"(
        Classe abstrata, derivada de IBaseEmbedding, que implementa parte da lógica de embeddings.
        GenerateEmbeddings continua a ser fornecido pelas classes derivadas.
    )")
      .def(py::init<>(), R"(
            Construtor padrão da classe BaseEmbedding.
        )")
      .def("GenerateEmbeddings", &BaseEmbedding::GenerateEmbeddings, py::arg("text"), R"(
            Operação pura que gera embeddings para um conjunto de strings; deve ser implementada pelas classes
            derivadas concretas.
        )")
      .def("ProcessDocument", &BaseEmbedding::ProcessDocument, py::arg("document"), R"(
            Processa (gera embeddings para) um documento; pode ser sobrescrito pelas classes derivadas.
        )")
      // Releases the GIL while it waits, so workers running a Python
      // override can take it; the arguments and results convert with it held.
      .def("ProcessDocuments", &BaseEmbedding::ProcessDocuments, py::arg("documents"), py::arg("maxWorkers") = 4,
           py::call_guard<GilReleasedForWorkers>(), R"(
            Processa vários documentos em paralelo com até maxWorkers threads (padrão: 4); pode ser sobrescrito
            pelas classes derivadas.
        )");
}
