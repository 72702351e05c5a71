#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_i_metadata_extractor.h"
#include "bindings/worker_thread_state.h"
#include "metadata/i_metadata_extractor.h"

void bind_IMetadataExtractor(py::module_& m) {
  using MetadataExtractor::IMetadataExtractor;

  py::class_<IMetadataExtractor, PyIMetadataExtractor, std::shared_ptr<IMetadataExtractor>>(m, "IMetadataExtractor")
      .def(py::init<>())
      .def("ProcessDocument", &IMetadataExtractor::ProcessDocument, py::arg("doc"))
      // The GIL is released while the call waits: the object may be a Python
      // subclass whose ProcessDocument runs on the native worker threads.
      .def("ProcessDocuments", &IMetadataExtractor::ProcessDocuments, py::arg("docs"), py::arg("maxWorkers"),
           py::call_guard<GilReleasedForWorkers>());
}
