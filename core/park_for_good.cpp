/*
 * Parks the calling thread: all signals are blocked, then pause() runs in a loop that never
 * leaves.
 */
#include "core/park_for_good.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace RAGLibrary {

void ParkForGood() noexcept {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) pause();
}

}  // namespace RAGLibrary
