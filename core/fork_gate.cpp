#include "core/fork_gate.h"

#include <time.h>

#include <array>
#include <string>

#include "core/rag_exception.h"
#include "core/sanitized_build.h"

namespace RAGLibrary {

namespace {

// The gates this thread is inside, so that a nested call passes through:
// a second shared hold with a writer waiting would wait for ever. Calls
// nest at most a few gates deep.
thread_local std::array<const ForkGate*, 4> gates_held{};

bool HeldByThisThread(const ForkGate* gate) {
  for (const ForkGate* held : gates_held) {
    if (held == gate) return true;
  }
  return false;
}

void NoteHeld(const ForkGate* gate, const ForkGate* replaced) {
  for (const ForkGate*& slot : gates_held) {
    if (slot == replaced) {
      slot = gate;
      return;
    }
  }
}

// steady_clock is CLOCK_MONOTONIC: the deadline is that clock's time as it
// stands, so a wall clock stepped back or forward during a fork changes no
// wait.
[[maybe_unused]] timespec MonotonicTimespec(ForkDeadline deadline) {
  const auto since_boot = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_boot);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((since_boot - seconds).count())};
}

// ThreadSanitizer (GCC 12) does not intercept pthread's clock-taking locks,
// so it would take their unlocks for the unlocks of locks never taken. There
// the lock is tried in short slices that re-check the deadline instead; a
// relative sleep is as blind to the wall clock as the monotonic wait.
template <typename TryLock>
bool TryInSlicesBy(ForkDeadline deadline, TryLock try_lock) {
  constexpr timespec kSlice{0, 1'000'000};
  while (!try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    nanosleep(&kSlice, nullptr);
  }
  return true;
}

}  // namespace

ForkGate::Call::Call(ForkGate& gate) : gate_(&gate) {
  gate.RequireUsable();
  if (HeldByThisThread(&gate)) {
    gate_ = nullptr;
    return;
  }
  pthread_rwlock_rdlock(&gate.lock_);
  NoteHeld(&gate, nullptr);
}

ForkGate::Call::~Call() {
  if (gate_ == nullptr) return;
  NoteHeld(nullptr, gate_);
  pthread_rwlock_unlock(&gate_->lock_);
}

void ForkGate::RequireUsable() const {
  if (BusyAtFork()) {
    throw RagException(std::string(library_) +
                       " was in use by another thread when this process was forked, and its locks may be held "
                       "for ever: it cannot be used in this process (use it in the parent, or in a process "
                       "forked while it was idle)");
  }
}

bool ForkGate::HoldForFork(ForkDeadline deadline) {
  held_for_fork_ = WriteLockBy(lock_, deadline);
  return held_for_fork_;
}

void ForkGate::ReleaseAfterFork() {
  if (held_for_fork_) pthread_rwlock_unlock(&lock_);
  held_for_fork_ = false;
}

void ForkGate::ResetInForkChild() {
  // The threads that were inside calls are not in this process; whatever
  // they held of the library's stays held.
  if (!held_for_fork_) busy_at_fork_.store(true, std::memory_order_relaxed);
  RemakeWriterFirstLock(lock_, held_for_fork_);
  held_for_fork_ = false;
}

bool LockBy(pthread_mutex_t& mutex, ForkDeadline deadline) {
  if constexpr (kThreadSanitized) {
    return TryInSlicesBy(deadline, [&] { return pthread_mutex_trylock(&mutex) == 0; });
  } else {
    const timespec until = MonotonicTimespec(deadline);
    return pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &until) == 0;
  }
}

bool LockBy(std::timed_mutex& mutex, ForkDeadline deadline) { return LockBy(*mutex.native_handle(), deadline); }

bool LockBy(std::mutex& mutex, ForkDeadline deadline) { return LockBy(*mutex.native_handle(), deadline); }

bool WriteLockBy(pthread_rwlock_t& lock, ForkDeadline deadline) {
  if constexpr (kThreadSanitized) {
    return TryInSlicesBy(deadline, [&] { return pthread_rwlock_trywrlock(&lock) == 0; });
  } else {
    const timespec until = MonotonicTimespec(deadline);
    return pthread_rwlock_clockwrlock(&lock, CLOCK_MONOTONIC, &until) == 0;
  }
}

void RemakeWriterFirstLock(pthread_rwlock_t& lock, bool held_by_prepare) {
  // Unlocked first only for ThreadSanitizer's record (core/sanitized_build.h).
  if constexpr (kThreadSanitized) {
    if (held_by_prepare) pthread_rwlock_unlock(&lock);
  }
  pthread_rwlockattr_t writers_first;
  pthread_rwlockattr_init(&writers_first);
  pthread_rwlockattr_setkind_np(&writers_first, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock, &writers_first);
  pthread_rwlockattr_destroy(&writers_first);
}

}  // namespace RAGLibrary
