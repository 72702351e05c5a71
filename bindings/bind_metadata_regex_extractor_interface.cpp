#include <memory>

#include "bindings/bindings.h"
#include "bindings/py_i_metadata_regex_extractor.h"
#include "bindings/worker_thread_state.h"
#include "metadata/i_metadata_regex_extractor.h"

void bind_IMetadataRegexExtractor(py::module_& m) {
  using MetadataExtractor::IMetadataExtractor;
  using MetadataRegexExtractor::IMetadataRegexExtractor;

  // Python base IMetadataExtractor: in Python a regex extractor is not a
  // MetadataExtractor, although the native class derives from it.
  py::class_<IMetadataRegexExtractor, PyIMetadataRegexExtractor, std::shared_ptr<IMetadataRegexExtractor>,
             IMetadataExtractor>(m, "IMetadataRegexExtractor")
      .def(py::init<>())
      .def("AddPattern", &IMetadataRegexExtractor::AddPattern, py::arg("name"), py::arg("pattern"))
      .def("ProcessDocument", &IMetadataRegexExtractor::ProcessDocument, py::arg("doc"))
      .def("ProcessDocuments", &IMetadataRegexExtractor::ProcessDocuments, py::arg("docs"), py::arg("maxWorkers"),
           py::call_guard<GilReleasedForWorkers>());
}
