// Module entry: the interpreter check, the module body and the one place
// where native failures during import become ImportError.
#include <cctype>
#include <cstring>

#include "bindings/bindings.h"
#include "bindings/interpreter_end.h"
#include "bindings/worker_thread_state.h"

void InitModule(py::module_& m) {
  m.doc() = "Bindings unificados do Quillmark";
  // Bases before derived classes, and every type before a signature or a
  // default value names it.
  bind_RagException(m);
  bind_FileReader(m);
  bind_StringUtilities(m);
  bind_RAGLibraryStructs(m);
  bind_IBaseDataLoader(m);
  bind_BaseDataLoader(m);
  bind_PDFLoader(m);
  bind_DOCXLoader(m);
  bind_TXTLoader(m);
  bind_WebLoader(m);
  bind_MetadataDocument(m);
  bind_IMetadataExtractor(m);
  bind_MetadataExtractor(m);
  bind_IMetadataHFExtractor(m);
  bind_IMetadataRegexExtractor(m);
  bind_MetadataRegexExtractor(m);
  bind_MetadataHFExtractor(m);
  bind_ChunkFunctions(m);
  bind_ContentCleaner(m);
  bind_ChunkDefault(m);
  bind_ChunkCount(m);
  bind_ChunkQuery(m);
  bind_ChunkSimilarity(m);
  bind_EmbeddingDocument(m);
  bind_IBaseEmbedding(m);
  bind_BaseEmbedding(m);
  bind_IEmbeddingOpenAI(m);
  bind_EmbeddingOpenAI(m);
}

namespace {

// "3.8" followed by anything but a digit: 3.8.10 and 3.8 pass, 3.80.1 does not.
bool IsPython38(const char* version) {
  return std::strncmp(version, "3.8", 3) == 0 && !std::isdigit(static_cast<unsigned char>(version[3]));
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_Quillmark() {
  const char* version = Py_GetVersion();
  if (!IsPython38(version)) {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the interpreter "
                 "version is incompatible: %s.",
                 "3.8", version);
    return nullptr;
  }
  py::detail::get_internals();
  // Before any class exists, so before any worker can call an override.
  WorkerThreadState::Install();
  InstallInterpreterEnd();
  static PyModuleDef module_def;
  auto m = py::module_::create_extension_module("Quillmark", nullptr, &module_def);
  try {
    InitModule(m);
    return m.release().ptr();
  } catch (py::error_already_set& e) {
    py::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
