#include "bindings/bindings.h"

// Not registered yet: the class lands with its subsystem.
void bind_ChunkQuery(py::module_& /*m*/) {}
