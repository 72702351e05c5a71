#include "bindings/bindings.h"
#include "chunking/chunk_count.h"

// The chunker's team never calls into Python, so ProcessDocuments keeps the GIL.
void bind_ChunkCount(py::module_& m) {
  using Chunk::ChunkCount;
  py::class_<ChunkCount>(m, "ChunkCount")
      .def(py::init<const std::string&, int, int>(), py::arg("count_unit"), py::arg("overlap") = 600,
           py::arg("count_threshold") = 1)
      .def(py::init<>())
      .def("ProcessSingleDocument", &ChunkCount::ProcessSingleDocument, py::arg("item"))
      .def("ProcessDocuments", &ChunkCount::ProcessDocuments, py::arg("items"), py::arg("max_workers") = 4);
}
