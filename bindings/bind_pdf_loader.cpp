/*
 * Registers PDFLoader for Python as a BaseDataLoader subclass held by shared_ptr, with a
 * constructor and InsertDataToExtract.
 */
#include <memory>
#include <vector>

#include "bindings/bindings.h"
#include "core/loader_records.h"
#include "loaders/base_data_loader.h"
#include "loaders/pdf_loader.h"

// Both constructor arguments have defaults: an empty request list and numThreads 0. numThreads is
// unsigned, so a negative Python int matches no overload and raises TypeError.
void bind_PDFLoader(py::module_& m) {
  using Requests = std::vector<RAGLibrary::DataExtractRequestStruct>;
  using PDFLoader::PDFLoader;
  // Every call keeps the GIL: the workers never run Python code.
  py::class_<PDFLoader, DataLoader::BaseDataLoader, std::shared_ptr<PDFLoader>>(m, "PDFLoader")
      .def(py::init<const Requests&, const unsigned int&>(), py::arg("filePaths") = Requests{},
           py::arg("numThreads") = 0u)
      .def("InsertDataToExtract", &PDFLoader::InsertDataToExtract, py::arg("dataPaths"));
}
