#pragma once

#include <string>
#include <vector>

#include "bindings/bindings.h"
#include "core/thread_safe_queue.h"

// Registers RAGLibrary::ThreadSafeQueue<T> under python_name. A single
// argument that is a queue of the same class is copied; any other single
// argument is taken as a list.
template <typename T>
void bind_ThreadSafeQueue(py::module_& m, const std::string& python_name) {
  using Queue = RAGLibrary::ThreadSafeQueue<T>;
  py::class_<Queue>(m, python_name.c_str())
      .def(py::init<>())
      .def(py::init<const Queue&>())
      .def(py::init<const std::vector<T>&>(), py::arg("vect"))
      .def("push", &Queue::push, py::arg("value"))
      .def("pop", &Queue::pop)
      .def("size", &Queue::size)
      .def("clear", &Queue::clear);
}
