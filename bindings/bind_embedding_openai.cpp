/*
 * Exposes the concrete OpenAI embedder to Python under IEmbeddingOpenAI. It can set the API key,
 * embed a text list and process documents through the methods inherited from BaseEmbedding. No
 * trampoline is listed, so a Python subclass cannot change which GenerateEmbeddings the native
 * document methods call.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/interpreter_end.h"
#include "embeddings/embedding_openai.h"

// IEmbeddingOpenAI, and BaseEmbedding above it, must be registered before this runs, both with the
// same shared-pointer holder.
void bind_EmbeddingOpenAI(py::module_& m) {
  using Embedder = EmbeddingOpenAI::EmbeddingOpenAI;
  // ProcessDocument and ProcessDocuments are defined again here so they replace the inherited
  // Python methods. This gives ProcessDocuments the plain GilReleased guard instead of the
  // worker-aware guard bound on the base classes.
  py::class_<Embedder, EmbeddingOpenAI::IEmbeddingOpenAI, std::shared_ptr<Embedder>>(m, "EmbeddingOpenAI", R"(
        Classe concreta que implementa IEmbeddingOpenAI com a API da OpenAI.

        Exemplo:
            from Quillmark import EmbeddingOpenAI
            embedder = EmbeddingOpenAI()
            embedder.SetAPIKey("sk-...")
            vetor = embedder.GenerateEmbeddings(["Olá", "mundo"])

        ProcessDocument e ProcessDocuments vêm de BaseEmbedding.
    )")
      .def(py::init<>(), R"(
            Construtor padrão da classe EmbeddingOpenAI.
        )")
      .def("SetAPIKey", &Embedder::SetAPIKey, py::arg("apiKey"), R"(
            Define a chave de API da OpenAI necessária para o endpoint de embeddings.
        )")
      .def("GenerateEmbeddings", &Embedder::GenerateEmbeddings, py::arg("text"), R"(
            Gera embeddings para uma lista de strings com o modelo "text-embedding-ada-002" da OpenAI.

            Parâmetros:
                text (list[str]): os textos.

            Retorna:
                list[float]: o vetor de embedding.
        )")
      .def("ProcessDocument", &Embedder::ProcessDocument, py::arg("document"), R"(
            Gera embeddings para o documento dado e coloca o vetor resultante no seu campo embeddings.
        )")
      // The workers never reach Python here; releasing the GIL while they
      // wait on the service keeps other Python threads running.
      .def("ProcessDocuments", &Embedder::ProcessDocuments, py::arg("documents"), py::arg("maxWorkers") = 4,
           py::call_guard<GilReleased>(), R"(
            Gera embeddings para vários documentos em paralelo com até maxWorkers threads (padrão: 4).
        )");
}
