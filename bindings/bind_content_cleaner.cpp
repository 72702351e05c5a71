/*
 * Exposes ContentCleaner, which cleans one document or many on a worker pool. Both its constructor
 * patterns and its per-call custom patterns default to empty lists.
 */
#include "bindings/bindings.h"
#include "chunking/content_cleaner.h"

// The cleaner's team never calls into Python, so ProcessDocuments keeps the GIL.
void bind_ContentCleaner(py::module_& m) {
  using CleanData::ContentCleaner;
  // When a pattern argument is omitted, the stored empty default is converted to a new empty
  // vector on each call.
  py::class_<ContentCleaner>(m, "ContentCleaner")
      .def(py::init<const std::vector<std::string>&>(), py::arg("default_patterns") = std::vector<std::string>{})
      .def("ProcessDocument", &ContentCleaner::ProcessDocument, py::arg("doc"),
           py::arg("custom_patterns") = std::vector<std::string>{})
      .def("ProcessDocuments", &ContentCleaner::ProcessDocuments, py::arg("docs"),
           py::arg("custom_patterns") = std::vector<std::string>{}, py::arg("max_workers") = 4);
}
