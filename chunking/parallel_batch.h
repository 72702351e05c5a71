#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace Chunk {

// The batch machinery behind ProcessDocuments of the chunkers and the cleaner:
// one OpenMP parallel region per call, static contiguous blocks, the process-wide
// unnamed critical section for collecting groups, and failures carried from the
// team back to the calling thread.

// Sets and returns the team size of the next batch on the calling thread:
// omp_get_max_threads(), lowered to max_workers when 0 < max_workers < it. It
// is set with omp_set_num_threads, so it stays the calling thread's default:
// after a call with max_workers 1, later calls on that thread run one thread.
int SetBatchTeamSize(int max_workers);

// Runs body(i) for every i in [0, count) on one team sized by SetBatchTeamSize.
// Thread t of T takes one contiguous block in index order, the first count mod T
// threads one index more; the calling thread is thread 0. A failure in body stops
// the team from starting further indices, and the first failure (in time) is
// rethrown on the calling thread after the region has ended; later ones are
// dropped. body must not call into Python.
void RunParallelBatch(std::size_t count, int max_workers, const std::function<void(std::size_t)>& body);

// Runs fn inside the one unnamed OpenMP critical section of the process. A
// failure in fn leaves the section before it is rethrown, so it never stays
// locked. A fork waits for a thread inside (core/openmp_fork.h); in a child
// forked while one stayed inside past the fork's bound, it throws RagException.
void RunInCriticalSection(const std::function<void()>& fn);

// The groups of one batch in the order the threads finish them. Append moves
// a whole group in inside the critical section (a few pointers, so threads
// barely wait); Flatten, after the region, concatenates them once into an
// exactly sized result instead of regrowing one big vector under the lock.
template <typename T>
class GroupCollector {
 public:
  void Append(std::vector<T>&& group) {
    RunInCriticalSection([&] { groups_.push_back(std::move(group)); });
  }

  // Call on the calling thread after RunParallelBatch has returned.
  std::vector<T> Flatten() && {
    std::size_t total = 0;
    for (const std::vector<T>& group : groups_) total += group.size();
    std::vector<T> result;
    result.reserve(total);
    for (std::vector<T>& group : groups_) {
      result.insert(result.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
      std::vector<T>().swap(group);
    }
    return result;
  }

 private:
  std::vector<std::vector<T>> groups_;
};

}  // namespace Chunk
