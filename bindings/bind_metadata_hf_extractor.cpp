#include <memory>

#include "bindings/bindings.h"
#include "metadata/metadata_hf_extractor.h"

void bind_MetadataHFExtractor(py::module_& m) {
  using MetadataHFExtractor::IMetadataHFExtractor;
  using Extractor = MetadataHFExtractor::MetadataHFExtractor;

  // ProcessDocuments is found through MetadataExtractor (maxWorkers=4).
  // InitializeNERModel keeps the GIL while it waits for a running
  // ProcessDocuments: those workers never need it, and holding it keeps
  // direct ExtractMetadata calls from other Python threads away from the change.
  py::class_<Extractor, std::shared_ptr<Extractor>, IMetadataHFExtractor>(m, "MetadataHFExtractor", R"doc(
            Classe concreta que extrai metadados com modelos NER, executados pelo
            ONNX Runtime, e com os tokenizadores da HuggingFace.
        )doc")
      .def(py::init<>(), R"doc(
            Construtor padrão; não carrega nenhum arquivo (veja InitializeNERModel).
        )doc")
      .def("InitializeNERModel", &Extractor::InitializeNERModel, R"doc(
            Inicializa o modelo NER: carrega o arquivo ONNX e prepara o ambiente de
            inferência (sessão do ONNX Runtime, provedor de CPU), o tokenizador e o
            mapa de rótulos.
        )doc")
      .def("ExtractMetadata", &Extractor::ExtractMetadata, py::arg("text"), R"doc(
            Executa a extração de entidades nomeadas sobre um ou mais textos.

            Parâmetros:
                text (list[str]): os textos a analisar.

            Retorna:
                list[tuple[str, str]]: cada elemento é um par (token, rótulo).
        )doc")
      .def("ProcessDocument", &Extractor::ProcessDocument, py::arg("doc"), R"doc(
            Processa um Document com detecção de entidades nomeadas.

            Parâmetros:
                doc (Document): o documento a processar.

            Retorna:
                Document: o documento cujos metadados são os pares detectados.
        )doc");
}
