#include "bindings/interpreter_end.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "core/process_exit.h"

namespace {

// Runs at the very end of Py_FinalizeEx, after the interpreter is gone and
// just before exit(): no Python API here.
void TakeExitHandlersFirstPlace() { RAGLibrary::ProcessExit::TakeFirstPlace(); }

}  // namespace

void InstallInterpreterEnd() {
  // On failure (the interpreter's table of 32 is full) the handler keeps the
  // place it took while the library loaded.
  (void)Py_AtExit(&TakeExitHandlersFirstPlace);
}

void ParkForGood() noexcept {
  // Signals sent to the process go to a thread that can run their handlers.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}
