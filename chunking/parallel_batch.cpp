#include "chunking/parallel_batch.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <omp.h>

#include "core/openmp_fork.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace Chunk {

namespace {

// libgomp is not built for ThreadSanitizer, so the hand-offs of its fork,
// join and critical section are invisible to it; under ThreadSanitizer these
// mark the same hand-offs on the addresses below. Elsewhere they vanish.
char fork_join_sync;
char critical_sync;

void MarkRelease([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(sync);
#endif
}

void MarkAcquire([[maybe_unused]] void* sync) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(sync);
#endif
}

// What the team of one batch shares.
struct BatchState {
  BatchState(std::size_t count, const std::function<void(std::size_t)>& body) : count(count), body(body) {}

  std::size_t count;
  const std::function<void(std::size_t)>& body;
  // Set at the first failure: no thread starts another index after it.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;  // guards first_error
  std::exception_ptr first_error;
};

// The calling thread's block of the static split: thread t of T takes
// count / T indices, one more when t < count mod T, after those of thread t-1.
// An exception must not leave the region (that would end the process), so
// each is caught here and the first one kept.
[[gnu::noinline]] void RunBlock(BatchState& state) {
  if (state.count == 0) return;
  const auto threads = static_cast<std::size_t>(omp_get_num_threads());
  const auto thread = static_cast<std::size_t>(omp_get_thread_num());
  const std::size_t quotient = state.count / threads;
  const std::size_t remainder = state.count % threads;
  const std::size_t begin = thread < remainder ? thread * (quotient + 1) : remainder + thread * quotient;
  const std::size_t end = begin + (thread < remainder ? quotient + 1 : quotient);
  for (std::size_t i = begin; i < end && !state.failed.load(std::memory_order_relaxed); ++i) {
    try {
      state.body(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(state.error_mutex);
      if (!state.first_error) state.first_error = std::current_exception();
      state.failed.store(true, std::memory_order_relaxed);
    }
  }
}

// The team itself. Uninstrumented under ThreadSanitizer: the block of shared
// variables that the region hands to the team is written after the release
// mark can be placed. The work of each thread (RunBlock) stays instrumented.
#if defined(__SANITIZE_THREAD__)
[[gnu::no_sanitize_thread]]
#endif
void RunTeam(BatchState& state) {
#pragma omp parallel default(none) shared(state, fork_join_sync)
  {
    MarkAcquire(&fork_join_sync);
    RunBlock(state);
    MarkRelease(&fork_join_sync);
  }
}

}  // namespace

int SetBatchTeamSize(int max_workers) {
  int team_size = omp_get_max_threads();
  if (max_workers > 0 && max_workers < team_size) team_size = max_workers;
  omp_set_num_threads(team_size);
  return team_size;
}

void RunParallelBatch(std::size_t count, int max_workers, const std::function<void(std::size_t)>& body) {
  SetBatchTeamSize(max_workers);
  BatchState state(count, body);
  MarkRelease(&fork_join_sync);
  RunTeam(state);
  MarkAcquire(&fork_join_sync);
  if (state.first_error) std::rethrow_exception(state.first_error);
}

void RunInCriticalSection(const std::function<void()>& fn) {
  std::exception_ptr error;
  const RAGLibrary::ForkGate::Call step(RAGLibrary::OpenMpCriticalSection());
#pragma omp critical
  {
    MarkAcquire(&critical_sync);
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    MarkRelease(&critical_sync);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace Chunk
