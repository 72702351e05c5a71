#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_base_data_loader.h"
#include "loaders/base_data_loader.h"
#include "loaders/ibase_data_loader.h"

void bind_BaseDataLoader(py::module_& m) {
  using DataLoader::BaseDataLoader;
  // The reader arguments are named pdfFileName here, and so on every
  // concrete loader, which inherits these bindings.
  py::class_<BaseDataLoader, DataLoader::IBaseDataLoader, PyBaseDataLoader, std::shared_ptr<BaseDataLoader>>(
      m, "BaseDataLoader")
      .def(py::init<unsigned int>(), py::arg("threadsNum"))
      .def("InsertDataToExtract", &BaseDataLoader::InsertDataToExtract, py::arg("dataPaths"))
      .def("GetTextContent", &BaseDataLoader::GetTextContent, py::arg("pdfFileName"))
      .def("KeywordExists", &BaseDataLoader::KeywordExists, py::arg("pdfFileName"), py::arg("keyword"))
      .def("GetKeywordOccurences", &BaseDataLoader::GetKeywordOccurences, py::arg("keyword"));
}
