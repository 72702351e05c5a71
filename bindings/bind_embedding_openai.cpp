#include "bindings/bindings.h"

// Not registered yet: the class lands with its subsystem.
void bind_EmbeddingOpenAI(py::module_& /*m*/) {}
