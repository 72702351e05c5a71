#include "bindings/interpreter_end.h"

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
