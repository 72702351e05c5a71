#include "core/openmp_fork.h"

#include <omp.h>

namespace RAGLibrary {

namespace {

ForkGate critical_section("OpenMP's critical section");

}  // namespace

void ReleaseOpenMpPoolForFork() {
  // Inside a region the pool is in use; libgomp refuses then, and such a
  // fork (from native code only) keeps what it had.
  if (!omp_in_parallel()) (void)omp_pause_resource_all(omp_pause_soft);
}

ForkGate& OpenMpCriticalSection() { return critical_section; }

void HoldOpenMpForFork(ForkDeadline deadline) { critical_section.HoldForFork(deadline); }

void ReleaseOpenMpAfterFork() { critical_section.ReleaseAfterFork(); }

void ResetOpenMpInForkChild() { critical_section.ResetInForkChild(); }

}  // namespace RAGLibrary
