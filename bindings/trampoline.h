#pragma once

// The override mechanism of every trampoline class. Each overriding operation
// takes the GIL, looks up a Python override by the method's Python name and
// calls it; without one it gives the GIL back, then falls back to the native
// implementation or, for a pure operation, raises RuntimeError naming
// "<qualifier>::<name>". The qualifier is the fixed text each trampoline uses
// for its native base ("IBaseDataLoader", "MetadataExtractor::IMetadataExtractor", ...).

#include <pybind11/pybind11.h>

// Pure operation: a Python override or RuntimeError.
#define QUILLMARK_OVERRIDE_PURE(qualifier, ret_type, cname, name, ...)                                \
  do {                                                                                               \
    PYBIND11_OVERRIDE_IMPL(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), #name, __VA_ARGS__);      \
    ::pybind11::pybind11_fail("Tried to call pure virtual function \"" qualifier "::" #name "\"");   \
  } while (false)

// Implemented operation: a Python override or the native implementation,
// called directly (not through the virtual table) without the GIL guard.
#define QUILLMARK_OVERRIDE(ret_type, cname, name, ...) \
  PYBIND11_OVERRIDE(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), name, __VA_ARGS__)
