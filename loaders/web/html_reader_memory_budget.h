#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace WebLoader {

// The memory that the HTML pages parsed at the same moment can make
// resident together. A page takes its share (HtmlReaderLimits'
// resident_bytes) before it is sent to a reader and gives it back after; a
// page that does not fit beside the others waits, in turn (first come,
// first served), rather than overcommit the machine. A page asking for
// more than the whole budget gets the whole budget.
class HtmlReaderMemoryBudget {
 public:
  explicit HtmlReaderMemoryBudget(std::uint64_t total_bytes) : total_bytes_(total_bytes) {}

  // Waits for room; what was granted, to give back with Release.
  std::uint64_t Reserve(std::uint64_t bytes);
  void Release(std::uint64_t granted);

  std::uint64_t total_bytes() const { return total_bytes_; }

  // The most shares held at the same moment since this budget was made:
  // how many pages it let be parsed at once.
  std::uint64_t most_shares_at_once();

  // For the process's fork handlers (loaders/process_set_up.cpp), whose
  // prepare step takes mutex() by its deadline. In the child the parent's
  // pages are not this process's and none of its threads waits here: the
  // budget starts anew, its lock included, whether the prepare step took
  // the lock (lock_held_by_prepare) or a thread of the parent's held it,
  // maybe half way through a change.
  std::mutex& mutex() { return mutex_; }
  void ResetInForkChild(bool lock_held_by_prepare);

 private:
  const std::uint64_t total_bytes_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t in_use_ = 0;
  std::uint64_t shares_ = 0;
  std::uint64_t most_shares_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace WebLoader
