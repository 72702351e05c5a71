#include "bindings/bindings.h"
#include "core/rag_exception.h"

void bind_RagException(py::module_& m) {
  // register_exception installs a process-wide translator: a RagException
  // leaving any bound call becomes Quillmark.RagException(what()).
  py::register_exception<RAGLibrary::RagException>(m, "RagException", PyExc_Exception);
}
