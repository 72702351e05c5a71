#pragma once

#include <pthread.h>

#include <atomic>

namespace RAGLibrary {

// A reader-writer lock (std::shared_mutex's interface) for the state of an
// object that a forked child may go on using. A fork copies the lock as the
// parent's threads held it, and none of those threads exists in the child:
// a reader of the parent's would make the child's first writer wait for
// ever. So the first lock or lock_shared in each process makes the lock
// anew, free.
//
// What it guards is trusted in the child only if no writer was inside at the
// fork: a writer may have left the state half changed, so there every lock
// and lock_shared throws RagException "<what> was being changed by another
// thread when this process was forked ...". Writers should therefore hold
// it only while they swap in what they built beforehand.
class ProcessLocalSharedMutex {
 public:
  // what names the guarded state in the refusal, e.g. "The extractor".
  explicit ProcessLocalSharedMutex(const char* what);
  ~ProcessLocalSharedMutex();
  ProcessLocalSharedMutex(const ProcessLocalSharedMutex&) = delete;
  ProcessLocalSharedMutex& operator=(const ProcessLocalSharedMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  // Makes the lock anew at the first use in a process other than the one
  // it was last made in; throws the refusal when a writer was inside then.
  void MakeOwnInThisProcess();

  const char* what_;
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
  // The fork count (core/fork_count.h) of the process that made the lock,
  // or, with kBeingMade set, of the process that is making it anew.
  std::atomic<unsigned long> made_in_;
  // Set while a writer holds the lock (after taking it, until just before
  // giving it back), so a child knows whether the state may be half changed.
  std::atomic<bool> writer_inside_{false};
  std::atomic<bool> changed_at_fork_{false};
};

}  // namespace RAGLibrary
