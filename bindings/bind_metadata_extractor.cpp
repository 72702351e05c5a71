/*
 * Exposes MetadataExtractor, the base that Python or native classes complete by supplying
 * ProcessDocument. ProcessDocuments spreads documents over native worker threads. The
 * PyMetadataExtractor trampoline routes those worker calls into a Python override when one exists,
 * which is why the GIL is released while the call waits.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_metadata_extractor.h"
#include "bindings/worker_thread_state.h"
#include "metadata/metadata_extractor.h"

// IMetadataExtractor must be registered before this runs. Listing it after the holder among the
// template arguments makes no difference to pybind11, which accepts these options in any order.
void bind_MetadataExtractor(py::module_& m) {
  using MetadataExtractor::IMetadataExtractor;
  using Base = MetadataExtractor::MetadataExtractor;

  // The shared-pointer holder matches IMetadataExtractor's, as pybind11 requires of a class and
  // its bases.
  py::class_<Base, PyMetadataExtractor, std::shared_ptr<Base>, IMetadataExtractor>(m, "MetadataExtractor", R"doc(
            Classe base para extração de metadados, derivada de IMetadataExtractor.

            Declara uma operação pura que processa um documento e implementa o
            processamento de vários documentos em paralelo.
        )doc")
      .def(py::init<>(), R"doc(
            Construtor padrão para a classe MetadataExtractor.
        )doc")
      .def("ProcessDocument", &Base::ProcessDocument, py::arg("doc"), R"doc(
            Processa os metadados de um documento.

            Operação pura: deve ser sobrescrita nas classes derivadas concretas.

            Parâmetros:
                doc (Document): o documento a processar.

            Retorna:
                Document: o documento processado.
        )doc")
      // The workers call ProcessDocument, which a Python subclass may supply:
      // the GIL is released while the call waits so that they can take it.
      .def("ProcessDocuments", &Base::ProcessDocuments, py::arg("docs"), py::arg("maxWorkers") = 4,
           py::call_guard<GilReleasedForWorkers>(), R"doc(
            Processa os metadados de vários documentos em paralelo.

            Parâmetros:
                docs (list[Document]): os documentos a processar.
                maxWorkers (int): número de threads de trabalho; 4 por padrão.

            Retorna:
                list[Document]: os documentos processados, na ordem em que terminaram.
        )doc");
}
