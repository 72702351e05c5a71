/*
 * Registers TXTLoader for Python as a BaseDataLoader subclass held by shared_ptr, with a
 * constructor and InsertDataToExtract.
 */
#include <memory>
#include <vector>

#include "bindings/bindings.h"
#include "core/loader_records.h"
#include "loaders/base_data_loader.h"
#include "loaders/txt_loader.h"

// numThreads is unsigned here, unlike WebLoader's, so a negative value raises TypeError during
// argument conversion and never reaches the loader.
void bind_TXTLoader(py::module_& m) {
  using Requests = std::vector<RAGLibrary::DataExtractRequestStruct>;
  using TXTLoader::TXTLoader;
  // Every call keeps the GIL: the workers never run Python code.
  py::class_<TXTLoader, DataLoader::BaseDataLoader, std::shared_ptr<TXTLoader>>(m, "TXTLoader")
      .def(py::init<const Requests&, const unsigned int&>(), py::arg("filePaths") = Requests{},
           py::arg("numThreads") = 0u,
           "Cria um TXTLoader opcionalmente com caminhos iniciais e número de threads definido.")
      .def("InsertDataToExtract", &TXTLoader::InsertDataToExtract, py::arg("dataPaths"),
           "Insere caminhos para extração de dados de arquivos TXT.");
}
