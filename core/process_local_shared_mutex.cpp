/*
 * Each process remakes this pthread rwlock free on its first lock or lock_shared, and tells
 * processes apart by fork count. MakeOwnInThisProcess runs before every acquisition: one thread
 * remakes the lock while the others yield, and use is refused once a writer was inside at the
 * fork.
 */
#include "core/process_local_shared_mutex.h"

#include <sched.h>

#include <limits>
#include <string>

#include "core/fork_count.h"
#include "core/rag_exception.h"

namespace RAGLibrary {

namespace {

// Top bit of made_in_, set beside a fork count while that process remakes the lock.
constexpr unsigned long kBeingMade = 1UL << (std::numeric_limits<unsigned long>::digits - 1);

}  // namespace

ProcessLocalSharedMutex::ProcessLocalSharedMutex(const char* what) : what_(what), made_in_(ForkCount()) {}

ProcessLocalSharedMutex::~ProcessLocalSharedMutex() {
  // A lock copied held from a parent is never destroyed: it is only memory.
  if (made_in_.load(std::memory_order_relaxed) == ForkCount()) pthread_rwlock_destroy(&lock_);
}

void ProcessLocalSharedMutex::MakeOwnInThisProcess() {
  const unsigned long here = ForkCount();
  unsigned long made = made_in_.load(std::memory_order_acquire);
  while (made != here) {
    if (made == (here | kBeingMade)) {
      // Another thread of this process is making it: a few instructions.
      sched_yield();
      made = made_in_.load(std::memory_order_acquire);
      continue;
    }
    // An ancestor's lock, or one an ancestor was making when it forked.
    if (made_in_.compare_exchange_weak(made, here | kBeingMade, std::memory_order_acquire)) {
      // The flag was copied from the parent. Clearing it lets this process's own writers set it
      // afresh, while changed_at_fork_ keeps the refusal.
      if (writer_inside_.exchange(false, std::memory_order_relaxed)) {
        changed_at_fork_.store(true, std::memory_order_relaxed);
      }
      pthread_rwlock_init(&lock_, nullptr);
      made_in_.store(here, std::memory_order_release);
      break;
    }
  }
  // This is checked on every call, also once the lock is made, so each later lock or lock_shared
  // in this process throws too.
  if (changed_at_fork_.load(std::memory_order_relaxed)) {
    throw RagException(std::string(what_) +
                       " was being changed by another thread when this process was forked, and may be half "
                       "changed: it cannot be used in this process (make a new one here)");
  }
}

void ProcessLocalSharedMutex::lock() {
  MakeOwnInThisProcess();
  pthread_rwlock_wrlock(&lock_);
  // Set only while the lock is held, so a child that finds it set knows a writer was inside at the
  // fork.
  writer_inside_.store(true, std::memory_order_seq_cst);
}

void ProcessLocalSharedMutex::unlock() {
  writer_inside_.store(false, std::memory_order_seq_cst);
  pthread_rwlock_unlock(&lock_);
}

void ProcessLocalSharedMutex::lock_shared() {
  MakeOwnInThisProcess();
  pthread_rwlock_rdlock(&lock_);
}

void ProcessLocalSharedMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace RAGLibrary
