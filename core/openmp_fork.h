#pragma once

#include "core/fork_gate.h"

namespace RAGLibrary {

// OpenMP (libgomp, which libtorch's parallel loops use too) across a fork.
//
// libgomp keeps the pool of threads a thread's parallel regions run on in
// that thread's own storage, and reuses it for its next region. A fork
// copies that record without the pool's threads: the child's first region
// on the forking thread would hand its work to threads it does not have and
// wait for them for ever. So the fork's prepare step lets the forking
// thread's pool go (its threads end; the thread's team size and other
// settings stay): the child, like the parent's next region on that thread,
// starts a pool of its own. Other threads' pools are not the forking
// thread's, so a child never meets them.
void ReleaseOpenMpPoolForFork();

// The process's one unnamed OpenMP critical section, as the chunkers enter
// it (chunking/parallel_batch.h): each entry is a short step of this gate,
// so a fork never copies the section's lock held by another thread's team.
ForkGate& OpenMpCriticalSection();

// For the process's fork handlers (loaders/process_set_up.cpp).
void HoldOpenMpForFork(ForkDeadline deadline);
void ReleaseOpenMpAfterFork();
void ResetOpenMpInForkChild();

}  // namespace RAGLibrary
