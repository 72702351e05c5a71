#include "bindings/bindings.h"

// Not registered yet: the class lands with its subsystem.
void bind_ChunkSimilarity(py::module_& /*m*/) {}
