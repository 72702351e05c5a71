#include "bindings/bindings.h"

// Not registered yet: the class lands with its subsystem.
void bind_IMetadataRegexExtractor(py::module_& /*m*/) {}
