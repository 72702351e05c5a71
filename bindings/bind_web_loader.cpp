#include <memory>
#include <vector>

#include "bindings/bindings.h"
#include "core/loader_records.h"
#include "loaders/base_data_loader.h"
#include "loaders/web/web_loader.h"

void bind_WebLoader(py::module_& m) {
  using Requests = std::vector<RAGLibrary::DataExtractRequestStruct>;
  using WebLoader::WebLoader;
  // Every call keeps the GIL: the workers never run Python code. The worker
  // count is signed here, so a negative one reaches the loader, which
  // refuses it with RagException.
  py::class_<WebLoader, DataLoader::BaseDataLoader, std::shared_ptr<WebLoader>>(m, "WebLoader")
      .def(py::init<const Requests&, const int&>(), py::arg("urlsToScrap") = Requests{}, py::arg("numThreads") = 0,
           "Cria um WebLoader com URLs opcionais e número de threads definido.")
      .def("InsertDataToExtract", &WebLoader::InsertDataToExtract, py::arg("dataPaths"),
           "Insere URLs para extração de dados.");
}
