#include "chunking/parallel_batch.h"

#include <atomic>
#include <exception>
#include <mutex>

#include <omp.h>

namespace Chunk {

int SetBatchTeamSize(int max_workers) {
  int team_size = omp_get_max_threads();
  if (max_workers > 0 && max_workers < team_size) team_size = max_workers;
  omp_set_num_threads(team_size);
  return team_size;
}

void RunParallelBatch(std::size_t count, int max_workers, const std::function<void(std::size_t)>& body) {
  SetBatchTeamSize(max_workers);
  // An exception must not leave the region (that would end the process):
  // each thread keeps its own inside, the first one is rethrown below.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;  // guards first_error
  std::exception_ptr first_error;

#pragma omp parallel default(none) shared(count, body, failed, error_mutex, first_error)
  {
    if (count != 0) {
      const auto threads = static_cast<std::size_t>(omp_get_num_threads());
      const auto thread = static_cast<std::size_t>(omp_get_thread_num());
      const std::size_t quotient = count / threads;
      const std::size_t remainder = count % threads;
      const std::size_t begin = thread < remainder ? thread * (quotient + 1) : remainder + thread * quotient;
      const std::size_t end = begin + (thread < remainder ? quotient + 1 : quotient);
      for (std::size_t i = begin; i < end && !failed.load(std::memory_order_relaxed); ++i) {
        try {
          body(i);
        } catch (...) {
          std::lock_guard<std::mutex> lock(error_mutex);
          if (!first_error) first_error = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
    }
  }
  if (first_error) std::rethrow_exception(first_error);
}

void RunInCriticalSection(const std::function<void()>& fn) {
  std::exception_ptr error;
#pragma omp critical
  {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace Chunk
