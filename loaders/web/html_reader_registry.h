#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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
// holds both (Prepare), so it never copies a reader's descriptors before
// they are known here.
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

  // Held (shared) while a reader starts.
  std::shared_lock<std::shared_mutex> HoldForStart() { return std::shared_lock<std::shared_mutex>(starting_); }
  // Guards the registered readers and every HtmlReaders' idle list.
  std::mutex& mutex() { return mutex_; }
  // With mutex() held.
  void Add(HtmlReaderProcess* reader) { live_.push_back(reader); }
  void Remove(HtmlReaderProcess* reader);

  // For the process's fork handlers (loaders/process_set_up.cpp), which
  // deal with the budget on their own: Prepare takes the start lock, then
  // the registry's lock; the parent gives them back; the child lets go of
  // the parent's readers, then gives them back.
  void Prepare();
  void Parent();
  void Child();

 private:
  HtmlReaderRegistry();

  const std::string reader_path_;
  HtmlReaderMemoryBudget& budget_;
  std::shared_mutex starting_;
  std::mutex mutex_;
  std::vector<HtmlReaderProcess*> live_;
};

}  // namespace WebLoader
