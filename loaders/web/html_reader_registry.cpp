#include "loaders/web/html_reader_registry.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <new>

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
  return (std::filesystem::absolute(info.dli_fname).parent_path() / kHtmlReaderProgram).string();
}

// Set once, before the fork handlers that use it are installed: a handler
// that waited for Instance()'s initialisation could wait on a thread that
// itself waits for the fork to end.
HtmlReaderRegistry* registry_of_process = nullptr;

}  // namespace

HtmlReaderRegistry& HtmlReaderRegistry::Instance() {
  // Never destroyed: readers may still be stopped while the process exits.
  static HtmlReaderRegistry* registry = [] {
    registry_of_process = new HtmlReaderRegistry();
    pthread_atfork([] { registry_of_process->Prepare(); }, [] { registry_of_process->Parent(); },
                   [] { registry_of_process->Child(); });
    return registry_of_process;
  }();
  return *registry;
}

HtmlReaderRegistry::HtmlReaderRegistry()
    : reader_path_(FindReaderProgram()), budget_(*new HtmlReaderMemoryBudget(HtmlReaderMemoryBudgetBytes())) {}

void HtmlReaderRegistry::Remove(HtmlReaderProcess* reader) {
  live_.erase(std::remove(live_.begin(), live_.end(), reader), live_.end());
}

void HtmlReaderRegistry::Prepare() {
  starting_.lock();
  mutex_.lock();
  budget_.mutex().lock();
}

void HtmlReaderRegistry::Parent() {
  budget_.mutex().unlock();
  mutex_.unlock();
  starting_.unlock();
}

void HtmlReaderRegistry::Child() {
  for (HtmlReaderProcess* reader : live_) reader->Abandon();
  budget_.ForgetAfterFork();
  budget_.mutex().unlock();
  mutex_.unlock();
  // A new lock, not an unlock: glibc tells a writer's unlock from a
  // reader's by the thread id, which is not the same in the child.
  new (&starting_) std::shared_mutex();
}

}  // namespace WebLoader
