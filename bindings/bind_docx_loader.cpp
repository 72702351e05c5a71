/*
 * Exposes DOCXLoader as a BaseDataLoader subclass, so the reader methods bound there, such as
 * GetTextContent and KeywordExists, are reachable on it. Only the constructor and
 * InsertDataToExtract are defined here.
 */
#include <memory>
#include <vector>

#include "bindings/bindings.h"
#include "core/loader_records.h"
#include "loaders/base_data_loader.h"
#include "loaders/docx_loader.h"

// BaseDataLoader must already be registered, with the same shared-pointer holder used here.
void bind_DOCXLoader(py::module_& m) {
  using Requests = std::vector<RAGLibrary::DataExtractRequestStruct>;
  using DOCXLoader::DOCXLoader;
  // Every call keeps the GIL: the workers never run Python code.
  py::class_<DOCXLoader, DataLoader::BaseDataLoader, std::shared_ptr<DOCXLoader>>(m, "DOCXLoader")
      .def(py::init<const Requests&, const unsigned int&>(), py::arg("filePaths") = Requests{},
           py::arg("numThreads") = 0u,
           "Cria um DOCXLoader opcionalmente com caminhos iniciais e número de threads definido.")
      .def("InsertDataToExtract", &DOCXLoader::InsertDataToExtract, py::arg("dataPaths"),
           "Insere caminhos para extração de dados de arquivos DOCX.");
}
