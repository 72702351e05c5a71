#include <memory>

#include "bindings/bindings.h"
#include "bindings/interpreter_end.h"
#include "metadata/metadata_regex_extractor.h"

void bind_MetadataRegexExtractor(py::module_& m) {
  using MetadataRegexExtractor::IMetadataRegexExtractor;
  using Extractor = MetadataRegexExtractor::MetadataRegexExtractor;

  // AddPattern keeps the GIL while it waits for a running ProcessDocuments:
  // those workers never need it, and holding it keeps direct ProcessDocument
  // calls from other Python threads away from the change.
  py::class_<Extractor, std::shared_ptr<Extractor>, IMetadataRegexExtractor>(m, "MetadataRegexExtractor")
      .def(py::init<>())
      .def("AddPattern", &Extractor::AddPattern, py::arg("name"), py::arg("pattern"))
      .def("ProcessDocument", &Extractor::ProcessDocument, py::arg("doc"))
      .def("ProcessDocuments", &Extractor::ProcessDocuments, py::arg("docs"), py::arg("maxWorkers"),
           py::call_guard<GilReleased>());
}
