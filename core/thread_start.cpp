/*
 * Keeps the library's single fork gate for thread starts and forwards the fork handlers' hold,
 * release and child-reset calls to it.
 */
#include "core/thread_start.h"

namespace RAGLibrary {

namespace {

ForkGate thread_starts("Thread creation (glibc's stack cache)");

}  // namespace

ForkGate& ThreadStarts() { return thread_starts; }

void HoldThreadStartsForFork(ForkDeadline deadline) { thread_starts.HoldForFork(deadline); }

void ReleaseThreadStartsAfterFork() { thread_starts.ReleaseAfterFork(); }

void ResetThreadStartsInForkChild() { thread_starts.ResetInForkChild(); }

}  // namespace RAGLibrary
