#include "core/process_exit.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace RAGLibrary {

namespace {

// Work held in this process; constant-initialised, so the handler may read
// it at any moment, also once static destructors have run.
std::atomic<long> work_held{0};
// The Work held by this thread, which a fork child keeps.
thread_local long work_held_here = 0;
std::atomic<bool> first_place_taken{false};

void EndBesideWork(int status, void* /*unused*/) {
  if (work_held.load() == 0) return;
  // Python has flushed its own streams by now; what the C library still
  // buffers (printf, std::cout) goes out here, as exit() would send it.
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void ProcessExit::Install() { on_exit(&EndBesideWork, nullptr); }

void ProcessExit::TakeFirstPlace() {
  if (first_place_taken.exchange(true)) return;
  on_exit(&EndBesideWork, nullptr);
}

void ProcessExit::ResetInForkChild() {
  work_held.store(work_held_here);
}

ProcessExit::Work::Work() {
  ++work_held_here;
  work_held.fetch_add(1);
}

ProcessExit::Work::~Work() {
  work_held.fetch_sub(1);
  --work_held_here;
}

bool ProcessExit::AnyWork() { return work_held.load() != 0; }

}  // namespace RAGLibrary
