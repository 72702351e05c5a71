#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace RAGLibrary {

// How long a fork waits, in all, for the library's calls under way. A fork
// that meets a longer call goes ahead without it; see ForkGate.
inline constexpr std::chrono::milliseconds kForkWaitBound{250};

// The time by which the fork handlers' prepare step gives up waiting: one
// deadline for every lock it takes.
using ForkDeadline = std::chrono::steady_clock::time_point;

// Takes mutex by the deadline; false when it was still held then. A lock
// that is free is taken even past the deadline. A plain std::mutex serves
// where a condition variable needs one. The waits are on the monotonic
// clock: stepping the wall clock changes none of them.
bool LockBy(pthread_mutex_t& mutex, ForkDeadline deadline);
bool LockBy(std::timed_mutex& mutex, ForkDeadline deadline);
bool LockBy(std::mutex& mutex, ForkDeadline deadline);
// The same for the exclusive hold of a reader-writer lock.
bool WriteLockBy(pthread_rwlock_t& lock, ForkDeadline deadline);

// Calls into a library whose own process-wide locks a fork must never copy
// held (poppler, OpenSSL). Each call holds the gate shared, as a short
// step; the fork's prepare handler holds it exclusive, so a fork lands
// between calls, never inside one. Writers go first: a steady stream of
// calls cannot starve a fork.
//
// The fork waits for the calls under way only until its deadline. Past it
// the fork goes ahead, and the child, which may have copied the library's
// locks held by a thread it does not have, refuses every further call with
// RagException "<library> was in use by another thread when this process was
// forked ...". A child that only runs exec never notices; a fork that met no
// long call leaves the child the library.
//
// Calls nest: a thread already inside a call of this gate passes through.
// Constant-initialised, so a global gate is ready before any initialiser
// runs.
class ForkGate {
 public:
  explicit constexpr ForkGate(const char* library) : library_(library) {}
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  // One call into the library. Throws RagException in a child forked while
  // the library was busy.
  class Call {
   public:
    explicit Call(ForkGate& gate);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    ForkGate* gate_;  // nullptr when an outer call on this thread holds it
  };

  // Throws the refusal when this process was forked while the library was
  // busy; for callers that must check before they start.
  void RequireUsable() const;
  bool BusyAtFork() const { return busy_at_fork_.load(std::memory_order_relaxed); }

  // For the fork handlers: the prepare step takes the gate exclusive by the
  // deadline (false: a call was still under way then); the parent gives it
  // back if it was taken; the child makes the gate anew and, when it was
  // not taken, remembers that the library was busy.
  bool HoldForFork(ForkDeadline deadline);
  void ReleaseAfterFork();
  void ResetInForkChild();

 private:
  const char* library_;
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  bool held_for_fork_ = false;  // touched only by the forking thread
  std::atomic<bool> busy_at_fork_{false};
};

// Re-makes a writer-first rwlock in a fork child. A lock that the prepare
// step held exclusive cannot be unlocked there: glibc tells a writer's
// unlock from a reader's by the thread id, which is not the same in the
// child. held_by_prepare says whether it was held (only ThreadSanitizer's
// record needs it).
void RemakeWriterFirstLock(pthread_rwlock_t& lock, bool held_by_prepare);

}  // namespace RAGLibrary
