#pragma once

#include "core/fork_gate.h"

namespace RAGLibrary {

// The library's worker threads are started as short steps a fork waits for.
//
// glibc gives a new thread a stack from its cache and frees that stack's
// blocks of thread-local storage (those of libraries loaded at run time,
// such as this one) after it has given back the cache's lock. A fork in
// between copies the stack into the child's cache with its blocks already
// freed, and the child's next thread start frees them again: the child
// aborts with "double free or corruption". Pools start threads all the time,
// so a fork beside them would meet that window sooner or later.
//
// A child forked while a start ran past the fork's bound refuses to start
// threads (RagException from StartThread, "Thread creation (glibc's stack
// cache) was in use by another thread when this process was forked ...").
ForkGate& ThreadStarts();

template <typename Start>
auto StartThread(Start start) {
  const ForkGate::Call step(ThreadStarts());
  return start();
}

// For the process's fork handlers (loaders/process_set_up.cpp).
void HoldThreadStartsForFork(ForkDeadline deadline);
void ReleaseThreadStartsAfterFork();
void ResetThreadStartsInForkChild();

}  // namespace RAGLibrary
