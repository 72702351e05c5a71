#include "loaders/web/html_reader_registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <new>

#include "core/rag_exception.h"
#include "loaders/web/html_reader_limits.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_process.h"
#include "loaders/web/html_reader_protocol.h"

namespace WebLoader {

namespace {

// Beside the library that holds this code, whatever the working directory.
std::string FindReaderProgram() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&FindReaderProgram), &info) == 0 || info.dli_fname == nullptr) {
    return kHtmlReaderProgram;
  }
  // Made while the library loads, where an exception would end the process:
  // with no working directory, a relative name stays relative.
  std::error_code no_directory;
  std::filesystem::path library = std::filesystem::absolute(info.dli_fname, no_directory);
  if (no_directory) library = info.dli_fname;
  return (library.parent_path() / kHtmlReaderProgram).string();
}

}  // namespace

HtmlReaderRegistry& HtmlReaderRegistry::Instance() {
  // Never destroyed: readers may still be stopped while the process exits.
  static HtmlReaderRegistry* registry = new HtmlReaderRegistry();
  return *registry;
}

HtmlReaderRegistry::HtmlReaderRegistry()
    : reader_path_(FindReaderProgram()), budget_(*new HtmlReaderMemoryBudget(HtmlReaderMemoryBudgetBytes())) {}

void HtmlReaderRegistry::Remove(HtmlReaderProcess* reader) {
  live_.erase(std::remove(live_.begin(), live_.end(), reader), live_.end());
}

HtmlReaderRegistry::StartHold::StartHold(HtmlReaderRegistry& registry) : lock_(registry.starting_) {
  pthread_rwlock_rdlock(&lock_);
}

HtmlReaderRegistry::StartHold::~StartHold() { pthread_rwlock_unlock(&lock_); }

void HtmlReaderRegistry::RequireUsable() const {
  if (Refused()) {
    throw RAGLibrary::RagException(
        "The HTML readers were in use by another thread when this process was forked, and their list may be "
        "half changed: web pages cannot be read in this process (read them in the parent, or in a process "
        "forked while they were idle)");
  }
}

void HtmlReaderRegistry::Prepare(RAGLibrary::ForkDeadline deadline) {
  start_held_for_fork_ = RAGLibrary::WriteLockBy(starting_, deadline);
  held_for_fork_ = RAGLibrary::LockBy(mutex_, deadline);
}

void HtmlReaderRegistry::Parent() {
  if (held_for_fork_) mutex_.unlock();
  if (start_held_for_fork_) pthread_rwlock_unlock(&starting_);
  held_for_fork_ = start_held_for_fork_ = false;
}

void HtmlReaderRegistry::Child() {
  if (held_for_fork_) {
    for (HtmlReaderProcess* reader : live_) reader->Abandon();
    mutex_.unlock();
  } else {
    // Its holder, not in this process, may have been changing the list:
    // it is left as it was, never read, and so are the readers.
    refused_.store(true, std::memory_order_relaxed);
    new (&live_) std::vector<HtmlReaderProcess*>();
    new (&mutex_) std::timed_mutex();
  }
  // The starts that held it are not in this process.
  RAGLibrary::RemakeWriterFirstLock(starting_, start_held_for_fork_);
  held_for_fork_ = start_held_for_fork_ = false;
}

}  // namespace WebLoader
