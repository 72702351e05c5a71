/*
 * Registers IMetadataHFExtractor with Python as a subclass of the native
 * MetadataExtractor::MetadataExtractor. Instances are held by shared_ptr, and
 * PyIMetadataHFExtractor acts as the trampoline, so a Python subclass can supply
 * InitializeNERModel, ExtractMetadata and ProcessDocument. The three bound methods reach that
 * Python code through virtual dispatch.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_i_metadata_hf_extractor.h"
#include "metadata/i_metadata_hf_extractor.h"

// Must run after bind_MetadataExtractor, because the Python base named in class_ has to be
// registered first. InitModule keeps that order; moving this call earlier would fail at import.
void bind_IMetadataHFExtractor(py::module_& m) {
  using MetadataHFExtractor::IMetadataHFExtractor;

  // ProcessDocuments is found through MetadataExtractor (maxWorkers=4).
  py::class_<IMetadataHFExtractor, PyIMetadataHFExtractor, std::shared_ptr<IMetadataHFExtractor>,
             MetadataExtractor::MetadataExtractor>(m, "IMetadataHFExtractor", R"doc(
            Interface derivada de MetadataExtractor::MetadataExtractor que acrescenta
            operações para inicializar um modelo NER e extrair metadados.
        )doc")
      .def(py::init<>(), R"doc(
            Construtor padrão da interface IMetadataHFExtractor.
        )doc")
      .def("InitializeNERModel", &IMetadataHFExtractor::InitializeNERModel, R"doc(
            Carrega e inicializa o modelo de reconhecimento de entidades nomeadas (NER).

            Operação pura: deve ser sobrescrita nas classes derivadas.
        )doc")
      .def("ExtractMetadata", &IMetadataHFExtractor::ExtractMetadata, py::arg("text"), R"doc(
            Extrai metadados (entidades nomeadas) de um ou mais textos.

            Operação pura: deve ser sobrescrita nas classes derivadas.

            Parâmetros:
                text (list[str]): os textos a analisar.

            Retorna:
                list[tuple[str, str]]: pares (token, entidade).
        )doc")
      .def("ProcessDocument", &IMetadataHFExtractor::ProcessDocument, py::arg("doc"), R"doc(
            Processa os metadados de um Document, possivelmente com lógica de NER.

            Operação pura: deve ser sobrescrita nas classes derivadas.

            Parâmetros:
                doc (Document): o documento a processar.

            Retorna:
                Document: o documento processado.
        )doc");
}
