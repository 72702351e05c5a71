#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

namespace Chunk {

// The batch machinery behind ProcessDocuments of the chunkers and the cleaner:
// one OpenMP parallel region per call, static contiguous blocks, the process-wide
// unnamed critical section for appending groups, and failures carried from the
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
// failure in fn leaves the section before it is rethrown, so it never stays locked.
void RunInCriticalSection(const std::function<void()>& fn);

// Appends group to result as one block inside the critical section. Capacity
// grows at least twofold, so appending many groups stays linear.
template <typename T>
void AppendGroup(std::vector<T>& result, std::vector<T>&& group) {
  RunInCriticalSection([&] {
    const std::size_t needed = result.size() + group.size();
    if (needed > result.capacity()) result.reserve(std::max(needed, 2 * result.capacity()));
    result.insert(result.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  });
}

}  // namespace Chunk
