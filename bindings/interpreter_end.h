#pragma once

#include <cxxabi.h>

#include <pybind11/pybind11.h>

// What the bindings do at the interpreter's end (see core/process_exit.h for
// the process's end).
//
// Once the interpreter is finalising, CPython ends any other thread that
// takes the GIL with pthread_exit. In C++ that is a forced unwind, which
// calls std::terminate when it reaches a noexcept frame (a destructor that
// takes the GIL back after a call) and aborts when a catch (...) keeps it
// (a pool worker's loop). A native thread of ours that takes the GIL then
// (a daemon thread whose call ends, a pool worker about to run a Python
// override) parks for good instead: it blocks every signal and sleeps
// until the process ends, touching nothing more. Whether the thread must
// go is CPython's own decision, so the thread that finalises never parks.

// Registers the interpreter's last step: there the process's exit handler
// takes the first place (RAGLibrary::ProcessExit::TakeFirstPlace). Called
// once by the module's init, with the GIL.
void InstallInterpreterEnd();

// Sleeps until the process ends.
[[noreturn]] void ParkForGood() noexcept;

// Runs take, a step that takes the GIL; parks for good when CPython ends
// the thread there instead.
template <typename Take>
void TakeGilOrPark(Take&& take) {
  try {
    take();
  } catch (abi::__forced_unwind&) {
    ParkForGood();
  }
}

// Call guard of a bound operation that runs without the GIL: releases it
// for the call and takes it back after, or parks for good when the
// interpreter has begun finalising meanwhile.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    TakeGilOrPark([this] { PyEval_RestoreThread(state_); });
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};
