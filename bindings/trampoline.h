#pragma once

// The override mechanism of every trampoline class. Each overriding operation
// takes the GIL, looks up a Python override by the method's Python name and
// calls it; without one it gives the GIL back, then falls back to the native
// implementation or, for a pure operation, raises RuntimeError naming
// "<qualifier>::<name>". The qualifier is the fixed text each trampoline uses
// for its native base ("IBaseDataLoader", "MetadataExtractor::IMetadataExtractor", ...).
// The GIL is taken through OverrideCallGil, so a native worker keeps one
// Python thread state for all its calls (bindings/worker_thread_state.h),
// and the override is called through CallOverrideOrPark, so a thread that
// CPython ends during the call while the interpreter finalises parks for
// good instead of unwinding through frames that hold Python objects
// (bindings/interpreter_end.h). Otherwise this is pybind11's own override
// call (PYBIND11_OVERRIDE_IMPL).

#include <pybind11/pybind11.h>

#include "bindings/interpreter_end.h"
#include "bindings/worker_thread_state.h"

// Calls the Python override if there is one and returns its converted result.
// pybind11 reports a None result for a by-value record as reference_cast_error,
// which its dispatcher takes for "try the next overload" and shows to Python
// as a TypeError about the arguments of the outer call; it is a cast error of
// the override's result and reaches Python as RuntimeError. The GIL guard has
// been given back before the catch runs.
#define QUILLMARK_OVERRIDE_LOOKUP(ret_type, cname, name_text, ...)                                     \
  try {                                                                                                \
    const ::OverrideCallGil quillmark_override_gil;                                                    \
    ::pybind11::function quillmark_override =                                                          \
        ::pybind11::get_override(static_cast<const cname*>(this), name_text);                           \
    if (quillmark_override) {                                                                          \
      auto quillmark_result = ::CallOverrideOrPark(quillmark_override __VA_OPT__(, ) __VA_ARGS__);      \
      if (::pybind11::detail::cast_is_temporary_value_reference<ret_type>::value) {                    \
        static ::pybind11::detail::override_caster_t<ret_type> quillmark_caster;                       \
        return ::pybind11::detail::cast_ref<ret_type>(std::move(quillmark_result), quillmark_caster);   \
      }                                                                                                \
      return ::pybind11::detail::cast_safe<ret_type>(std::move(quillmark_result));                     \
    }                                                                                                  \
  } catch (const ::pybind11::reference_cast_error&) {                                                  \
    throw ::pybind11::cast_error("Unable to cast the result of the Python override of \"" name_text      \
                                 "\" to its C++ type");                                                \
  }

// Pure operation: a Python override or RuntimeError.
#define QUILLMARK_OVERRIDE_PURE(qualifier, ret_type, cname, name, ...)                                \
  do {                                                                                               \
    QUILLMARK_OVERRIDE_LOOKUP(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), #name, __VA_ARGS__)      \
    ::pybind11::pybind11_fail("Tried to call pure virtual function \"" qualifier "::" #name "\"");   \
  } while (false)

// Implemented operation: a Python override or the native implementation,
// called directly (not through the virtual table) without the GIL guard.
#define QUILLMARK_OVERRIDE(ret_type, cname, name, ...)                                       \
  do {                                                                                       \
    QUILLMARK_OVERRIDE_LOOKUP(PYBIND11_TYPE(ret_type), PYBIND11_TYPE(cname), #name, __VA_ARGS__) \
    return PYBIND11_TYPE(cname)::name(__VA_ARGS__);                                          \
  } while (false)
