#include "core/process_exit.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/fork_count.h"
#include "core/park_for_good.h"

namespace RAGLibrary {

namespace {

// Work held in this process, and in its top bit whether the exit went on
// with none: one word, so that taking work and the handler's decision are
// ordered. Constant-initialised, so the handler may read it at any moment,
// also once static destructors have run.
constexpr long kExitGoesOn = 1L << 62;
std::atomic<long> state{0};
// The thread that runs the exit once it went on with no work held.
std::atomic<pthread_t> exiting_thread{};
// The Work held by this thread, which a fork child keeps.
thread_local long work_held_here = 0;
std::atomic<bool> first_place_taken{false};

void EndBesideWork(int status, void* /*unused*/) {
  // Both registrations of the handler may run; the second finds the first's
  // decision, or work that the exit's own thread began since.
  exiting_thread.store(pthread_self());
  long expected = 0;
  if (state.compare_exchange_strong(expected, kExitGoesOn) || expected == kExitGoesOn) return;
  // Python has flushed its own streams by now; what the C library still
  // buffers (printf, std::cout) goes out here, as exit() would send it.
  std::fflush(nullptr);
  _exit(status);
}

// Counts one more work unless the exit went on with none held, on a thread
// other than the exit's own: such a thread parks for good.
void Enter() {
  long seen = state.load();
  for (;;) {
    if (seen == kExitGoesOn && !pthread_equal(exiting_thread.load(), pthread_self())) ParkForGood();
    if (state.compare_exchange_weak(seen, seen + 1)) return;
  }
}

}  // namespace

void ProcessExit::Install() { on_exit(&EndBesideWork, nullptr); }

void ProcessExit::TakeFirstPlace() {
  if (first_place_taken.exchange(true)) return;
  on_exit(&EndBesideWork, nullptr);
}

void ProcessExit::ResetInForkChild() {
  // The child's one thread goes on from the fork: whatever the parent's
  // exit had decided, this process has not begun its own.
  state.store(work_held_here);
}

ProcessExit::Work::Work() {
  Enter();
  ++work_held_here;
}

ProcessExit::Work::Work(WorkerStart&& start) {
  if (start.counted_ && start.fork_count_ == ForkCount()) {
    start.counted_ = false;
  } else {
    Enter();
  }
  ++work_held_here;
}

ProcessExit::Work::~Work() {
  state.fetch_sub(1);
  --work_held_here;
}

ProcessExit::WorkerStart::WorkerStart() : fork_count_(ForkCount()) { Enter(); }

ProcessExit::WorkerStart::WorkerStart(WorkerStart&& other) noexcept
    : counted_(other.counted_), fork_count_(other.fork_count_) {
  other.counted_ = false;
}

ProcessExit::WorkerStart::~WorkerStart() {
  if (counted_ && fork_count_ == ForkCount()) state.fetch_sub(1);
}

bool ProcessExit::AnyWork() { return (state.load() & ~kExitGoesOn) != 0; }

}  // namespace RAGLibrary
