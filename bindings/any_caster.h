#pragma once

// Python form of the type-erased metadata value: int, float, str and None
// cross both ways; a held type any2str does not render has no Python form.

#include <any>
#include <string>

#include <pybind11/pybind11.h>

namespace pybind11::detail {

template <>
struct type_caster<std::any> {
 public:
  PYBIND11_TYPE_CASTER(std::any, const_name("int | float | str | None"));

  bool load(handle src, bool /*convert*/) {
    if (src.is_none()) {
      value.reset();
      return true;
    }
    // bool is an int subclass in Python, but the native side has no bool form.
    if (PyLong_Check(src.ptr()) && !PyBool_Check(src.ptr())) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(src.ptr(), &overflow);
      if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) return false;
      value = static_cast<int>(v);
      return true;
    }
    if (PyFloat_Check(src.ptr())) {
      value = PyFloat_AsDouble(src.ptr());
      return true;
    }
    if (PyUnicode_Check(src.ptr())) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
      if (data == nullptr) {
        PyErr_Clear();
        return false;
      }
      value = std::string(data, static_cast<std::size_t>(size));
      return true;
    }
    return false;
  }

  static handle cast(const std::any& src, return_value_policy /*policy*/, handle /*parent*/) {
    if (!src.has_value()) return none().release();
    if (src.type() == typeid(int)) return PyLong_FromLong(std::any_cast<int>(src));
    if (src.type() == typeid(double)) return PyFloat_FromDouble(std::any_cast<double>(src));
    if (src.type() == typeid(float)) return PyFloat_FromDouble(std::any_cast<float>(src));
    if (src.type() == typeid(std::string)) {
      const auto& text = std::any_cast<const std::string&>(src);
      PyObject* result = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
      if (result == nullptr) throw error_already_set();
      return result;
    }
    throw type_error(std::string("metadata value of native type '") + src.type().name() +
                     "' has no Python form");
  }
};

}  // namespace pybind11::detail
