#pragma once

#include <cxxabi.h>

#include <utility>

#include <pybind11/pybind11.h>

#include "core/park_for_good.h"

// What the bindings do at the interpreter's end (see core/process_exit.h for
// the process's end).
//
// Once the interpreter is finalising, CPython ends any other thread that
// takes the GIL with pthread_exit: at a call's end, or in the middle of
// Python code that let go of the GIL for a moment. In C++ that is a forced
// unwind, which calls std::terminate when it reaches a noexcept frame (a
// destructor that takes the GIL back after a call), aborts when a catch
// (...) keeps it (a pool worker's loop), and runs destructors that drop
// Python objects without the GIL on its way. A native thread of ours that
// takes the GIL or runs a Python override then (a daemon thread whose call
// ends, a pool worker calling an override) parks for good instead, in the
// innermost frame around that step: it blocks every signal and sleeps
// until the process ends, touching nothing more. Whether the thread must
// go is CPython's own decision, so the thread that finalises never parks.

// Registers the interpreter's last step: there the process's exit handler
// takes the first place (RAGLibrary::ProcessExit::TakeFirstPlace). Called
// once by the module's init, with the GIL.
void InstallInterpreterEnd();

// Runs step, which takes the GIL or runs Python code; parks for good when
// CPython ends the thread there instead. Other exceptions pass.
template <typename Step>
void RunOrPark(Step&& step) {
  try {
    step();
  } catch (abi::__forced_unwind&) {
    RAGLibrary::ParkForGood();
  }
}

// Calls a Python override with args, as pybind11's override call does, from
// a thread that holds the GIL; parks for good, before any destructor runs,
// when CPython ends the thread during the call. A Python exception throws
// error_already_set.
template <typename... Args>
pybind11::object CallOverrideOrPark(const pybind11::function& override, Args&&... args) {
  const pybind11::tuple call_args =
      pybind11::make_tuple<pybind11::return_value_policy::automatic_reference>(std::forward<Args>(args)...);
  PyObject* result = nullptr;
  RunOrPark([&] { result = PyObject_CallObject(override.ptr(), call_args.ptr()); });
  if (result == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(result);
}

// Call guard of a bound operation that runs without the GIL: releases it
// for the call and takes it back after, or parks for good when the
// interpreter has begun finalising meanwhile.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    RunOrPark([this] { PyEval_RestoreThread(state_); });
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};
