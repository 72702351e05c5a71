#include "bindings/bindings.h"
#include "chunking/chunk_default.h"

// The chunker's team never calls into Python, so ProcessDocuments keeps the GIL.
void bind_ChunkDefault(py::module_& m) {
  using Chunk::ChunkDefault;
  py::class_<ChunkDefault>(m, "ChunkDefault")
      .def(py::init<int, int>(), py::arg("chunk_size") = 100, py::arg("overlap") = 20)
      .def("ProcessSingleDocument", &ChunkDefault::ProcessSingleDocument, py::arg("item"))
      .def("ProcessDocuments", &ChunkDefault::ProcessDocuments, py::arg("items"), py::arg("max_workers") = 4);
}
