#include "bindings/bindings.h"

// Not registered yet: the class lands with its subsystem.
void bind_TXTLoader(py::module_& /*m*/) {}
