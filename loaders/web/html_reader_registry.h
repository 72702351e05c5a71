#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/fork_gate.h"

namespace WebLoader {

class HtmlReaderMemoryBudget;
class HtmlReaderProcess;

// Every HTML reader of this process, and what a fork does with them. A
// process forked from this one (os.fork, multiprocessing, a pre-forking
// server) inherits the descriptors of the parent's readers but none of the
// threads that use them: its child handler closes them and leaves the
// readers inert, so the child never writes to, reads from, signals or
// waits for its parent's readers, and starts readers of its own.
//
// A reader starts under a shared hold of the start lock, so that starts run
// side by side, and takes the registry's lock only to register; a fork
// takes both by its deadline (Prepare), so it copies a reader's descriptors
// only once they are known here, unless a start takes longer than the
// fork's bound (a loaded machine). Then those few descriptors stay open,
// unknown, in the child, and keep that reader of the parent's alive while
// the child lives; the child starts readers of its own all the same.
// Writers go first: a steady stream of starts cannot starve a fork.
//
// The registry's lock is held only for a few system calls at a time. A
// child forked while a thread of the parent held it past the fork's bound
// cannot trust the list of readers, nor any HtmlReaders' idle list: it
// leaves the parent's readers as they are and refuses web pages with
// RagException (RequireUsable).
class HtmlReaderRegistry {
 public:
  // The registry of the process, made while the library loads
  // (loaders/process_set_up.cpp), so a fork never finds it half made and
  // no fork handler ever reads a file.
  static HtmlReaderRegistry& Instance();

  // The reader program beside libQuillmarkLib.so, and the budget of the
  // pages parsed at the same moment in every HtmlReaders of the process.
  const std::string& reader_path() const { return reader_path_; }
  HtmlReaderMemoryBudget& budget() { return budget_; }

  // Held while a reader starts, from before its descriptors are made until
  // it is registered or they are closed. Never taken twice by one thread:
  // with a fork waiting, the second hold would wait for ever.
  class StartHold {
   public:
    explicit StartHold(HtmlReaderRegistry& registry);
    ~StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

   private:
    pthread_rwlock_t& lock_;
  };

  // Guards the registered readers and every HtmlReaders' idle list.
  std::timed_mutex& mutex() { return mutex_; }
  // With mutex() held.
  void Add(HtmlReaderProcess* reader) { live_.push_back(reader); }
  void Remove(HtmlReaderProcess* reader);

  // Throws RagException "The HTML readers were in use by another thread
  // when this process was forked ..." in a child forked while the
  // registry's lock was held past the fork's bound.
  void RequireUsable() const;
  bool Refused() const { return refused_.load(std::memory_order_relaxed); }

  // For the process's fork handlers (loaders/process_set_up.cpp), which
  // deal with the budget on their own: Prepare takes the start lock, then
  // the registry's lock, each by the deadline; the parent gives back what
  // was taken; the child lets go of the parent's readers and makes the
  // locks anew, or, when the registry's lock was not taken, starts with an
  // empty list and refuses web pages.
  void Prepare(RAGLibrary::ForkDeadline deadline);
  void Parent();
  void Child();

 private:
  HtmlReaderRegistry();

  const std::string reader_path_;
  HtmlReaderMemoryBudget& budget_;
  pthread_rwlock_t starting_ = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
  // What the fork's prepare step took; touched only by the forking thread.
  bool start_held_for_fork_ = false;
  bool held_for_fork_ = false;
  std::atomic<bool> refused_{false};
  // Guards live_.
  std::timed_mutex mutex_;
  std::vector<HtmlReaderProcess*> live_;
};

}  // namespace WebLoader
