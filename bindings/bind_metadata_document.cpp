/*
 * Exposes the metadata Document record, built from content strings and optional key-value pairs.
 * It also exposes a thread-safe queue of Documents made by the shared bind_ThreadSafeQueue
 * template.
 */
#include <string>
#include <utility>
#include <vector>

#include "bindings/bind_thread_safe_queue.h"
#include "bindings/bindings.h"
#include "core/document_records.h"

void bind_MetadataDocument(py::module_& m) {
  using MetadataExtractor::Document;
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Reading pageContent or metadata returns a converted copy, so changing the returned list in
  // place leaves the Document unchanged. To update a field, assign a new list to it.
  py::class_<Document>(m, "Document")
      .def(py::init<const std::vector<std::string>&, const Pairs&>(), py::arg("pageContent"),
           py::arg("metadata") = Pairs{}, R"doc(
            Cria um documento a partir do seu conteúdo e dos seus metadados.

            Parâmetros:
                pageContent (list[str]): as strings que compõem o conteúdo do documento.
                metadata (list[tuple[str, str]]): pares (chave, valor) de metadados; vazio por padrão.
        )doc")
      .def_readwrite("pageContent", &Document::pageContent, R"doc(
            Campo que armazena o conteúdo do documento em forma de vetor de strings.
        )doc")
      .def_readwrite("metadata", &Document::metadata, R"doc(
            Metadados do documento, armazenados em pares (chave, valor).
        )doc")
      .def("StringRepr", &Document::StringRepr, R"doc(
            Retorna uma string de representação que lista cada metadado contido no documento.
        )doc");

  bind_ThreadSafeQueue<Document>(m, "ThreadSafeQueueDocument");
}
