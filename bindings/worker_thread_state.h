#pragma once

#include <optional>

#include <pybind11/pybind11.h>

#include "bindings/interpreter_end.h"

// The Python thread state of a native thread that calls into Python (a
// worker of a pool running a Python override). Such a thread gets one at its
// first call and keeps it until it ends: its threading.local values last
// across its calls, and no call makes or deletes a thread state, which takes
// CPython's lock of its thread list without the GIL. Every creation and
// deletion of a kept state happens under a lock of ours that the fork's
// prepare step takes first (loaders/process_set_up.h), so no fork copies
// that CPython lock held by one of these threads.
//
// A thread that ends never waits for the GIL: it hands its state to a list
// that the next thread holding the GIL at an override call or at the end of
// a bound ProcessDocuments clears and deletes. Nothing is freed once the
// interpreter is finalizing. Thread-safe.
class WorkerThreadState {
 public:
  // Records the interpreter and takes the fork handlers' first place. Called
  // once by the module's init, with the GIL, before any worker can run.
  static void Install();

  // Gives the calling thread its kept state when Python knows no state of
  // it yet; a Python thread keeps its own. Called without the GIL.
  static void KeepForThisThread();

  // Clears and deletes the states of the threads that have ended. Called
  // with the GIL; does nothing while the interpreter is finalizing.
  static void FreeEnded() noexcept;
};

// Holds the GIL for one call of a Python override from any thread: the
// thread keeps its state (above), and the states of ended threads are freed
// first. A native thread that comes here once the interpreter is finalising
// parks for good (bindings/interpreter_end.h). Used by the override macros
// (bindings/trampoline.h).
class OverrideCallGil {
 public:
  OverrideCallGil();
  OverrideCallGil(const OverrideCallGil&) = delete;
  OverrideCallGil& operator=(const OverrideCallGil&) = delete;

 private:
  std::optional<pybind11::gil_scoped_acquire> gil_;
};

// Call guard of a bound operation whose native workers may call Python
// overrides: releases the GIL while it runs and, once it holds the GIL
// again, frees the states of the workers that ended meanwhile (a thread
// that comes back once the interpreter is finalising parks for good).
class GilReleasedForWorkers {
 public:
  GilReleasedForWorkers() = default;
  GilReleasedForWorkers(const GilReleasedForWorkers&) = delete;
  GilReleasedForWorkers& operator=(const GilReleasedForWorkers&) = delete;

 private:
  struct FreeEndedWhenDone {
    ~FreeEndedWhenDone() { WorkerThreadState::FreeEnded(); }
  };
  // Members end in reverse order: the GIL is back before the states go.
  FreeEndedWhenDone free_ended_;
  GilReleased release_;
};
