/*
 * Registers IBaseDataLoader for Python with a trampoline and a shared-pointer holder. Python
 * subclasses can then implement the loader methods, and their instances can be handed to native
 * code that takes shared pointers.
 */
#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_ibase_data_loader.h"
#include "loaders/ibase_data_loader.h"

// This must run before any binding that lists IBaseDataLoader as a base, such as BaseDataLoader,
// because pybind11 rejects a class whose base is not yet registered.
void bind_IBaseDataLoader(py::module_& m) {
  using DataLoader::IBaseDataLoader;
  // Abstract natively: the constructor always builds the trampoline.
  py::class_<IBaseDataLoader, PyIBaseDataLoader, std::shared_ptr<IBaseDataLoader>>(m, "IBaseDataLoader")
      .def(py::init<>())
      .def("InsertDataToExtract", &IBaseDataLoader::InsertDataToExtract, py::arg("dataPaths"))
      .def("GetTextContent", &IBaseDataLoader::GetTextContent, py::arg("fileIdentifier"))
      .def("KeywordExists", &IBaseDataLoader::KeywordExists, py::arg("fileName"), py::arg("keyword"))
      .def("GetKeywordOccurences", &IBaseDataLoader::GetKeywordOccurences, py::arg("keyword"));
}
