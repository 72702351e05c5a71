#pragma once

// Every registration step of the module, in the order InitModule runs them.
// Each step registers one class (or a group of functions) and lives in its own file.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/any_caster.h"

namespace py = pybind11;

void bind_RagException(py::module_& m);
void bind_FileReader(py::module_& m);
void bind_StringUtilities(py::module_& m);
void bind_RAGLibraryStructs(py::module_& m);
void bind_IBaseDataLoader(py::module_& m);
void bind_BaseDataLoader(py::module_& m);
void bind_PDFLoader(py::module_& m);
void bind_DOCXLoader(py::module_& m);
void bind_TXTLoader(py::module_& m);
void bind_WebLoader(py::module_& m);
void bind_MetadataDocument(py::module_& m);
void bind_IMetadataExtractor(py::module_& m);
void bind_MetadataExtractor(py::module_& m);
void bind_IMetadataHFExtractor(py::module_& m);
void bind_IMetadataRegexExtractor(py::module_& m);
void bind_MetadataRegexExtractor(py::module_& m);
void bind_MetadataHFExtractor(py::module_& m);
void bind_ChunkFunctions(py::module_& m);
void bind_ContentCleaner(py::module_& m);
void bind_ChunkDefault(py::module_& m);
void bind_ChunkCount(py::module_& m);
void bind_ChunkQuery(py::module_& m);
void bind_ChunkSimilarity(py::module_& m);
void bind_EmbeddingDocument(py::module_& m);
void bind_IBaseEmbedding(py::module_& m);
void bind_BaseEmbedding(py::module_& m);
void bind_IEmbeddingOpenAI(py::module_& m);
void bind_EmbeddingOpenAI(py::module_& m);

// Module body: sets the docstring and runs the steps above in order.
void InitModule(py::module_& m);
