/*
 * Exposes the embedding document record, and a queue of such records, to Python. A record is built
 * either from its content, metadata pairs and embedding vector, or from a metadata Document whose
 * content and metadata it copies. Its three fields are read and written as whole Python lists, and
 * metadata pairs cross as 2-tuples of strings.
 */
#include <string>
#include <utility>
#include <vector>

#include "bindings/bindings.h"
#include "core/document_records.h"
#include "core/thread_safe_queue.h"

void bind_EmbeddingDocument(py::module_& m) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Reading pageContent, metadata or embeddings returns a converted list, so appending to that
  // list in place leaves the native record unchanged. To change a field, assign a whole new list
  // to it.
  py::class_<Embedding::Document>(m, "EmbeddingDocument", R"(
        Estrutura de documento para embeddings.

        Campos:
            pageContent (list[str]): os textos do conteúdo.
            metadata (list[tuple[str, str]]): pares (chave, valor) com informações sobre o conteúdo.
            embeddings (list[float]): os valores do vetor de embedding.
    )")
      .def(py::init<const std::vector<std::string>&, const Pairs&, const std::vector<float>&>(),
           py::arg("pageContent"), py::arg("metadata") = Pairs{}, py::arg("embeddings") = std::vector<float>{},
           R"(
            Construtor principal.

            Parâmetros:
                pageContent (list[str]): os textos do conteúdo.
                metadata (list[tuple[str, str]]): pares (chave, valor) de metadados; padrão: lista vazia.
                embeddings (list[float]): o vetor de embedding; padrão: lista vazia.
        )")
      .def(py::init<const MetadataExtractor::Document&>(), py::arg("document"), R"(
            Construtor que converte um Document (MetadataExtractor::Document) em EmbeddingDocument.

            Parâmetros:
                document (Document): o documento cujos pageContent e metadata são copiados; embeddings fica vazio.
        )")
      .def("StringRepr", &Embedding::Document::StringRepr, R"(
            Retorna uma representação em texto do documento, com os metadados e os embeddings quando existirem.
        )")
      .def_readwrite("pageContent", &Embedding::Document::pageContent)
      .def_readwrite("metadata", &Embedding::Document::metadata)
      .def_readwrite("embeddings", &Embedding::Document::embeddings);

  // Bound directly rather than through bind_ThreadSafeQueue: this queue has
  // only the empty constructor, push, pop and size.
  using Queue = RAGLibrary::ThreadSafeQueue<Embedding::Document>;
  // This queue is registered under its own name so it does not clash with ThreadSafeQueueDocument,
  // which bind_ThreadSafeQueue makes for the metadata Document.
  py::class_<Queue>(m, "ThreadSafeQueueEmbeddingDocument", R"(
        Fila thread-safe de EmbeddingDocument, que permite acesso concorrente quando o trabalho roda em paralelo.
    )")
      .def(py::init<>())
      .def("push", &Queue::push, py::arg("value"))
      .def("pop", &Queue::pop)
      .def("size", &Queue::size);
}
