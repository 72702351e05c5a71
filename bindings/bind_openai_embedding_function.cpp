#include "bindings/chunk_functions.h"

// Not registered yet: the functions land with their subsystem.
void bind_OpenAIEmbeddingFunction(py::module_& /*m*/) {}
