#include "loaders/web/html_reader_registry.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <new>

#include "core/sanitized_build.h"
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

void HtmlReaderRegistry::Prepare() {
  starting_.lock();
  mutex_.lock();
}

void HtmlReaderRegistry::Parent() {
  mutex_.unlock();
  starting_.unlock();
}

void HtmlReaderRegistry::Child() {
  for (HtmlReaderProcess* reader : live_) reader->Abandon();
  mutex_.unlock();
  // A new lock, not an unlock: glibc tells a writer's unlock from a
  // reader's by the thread id, which is not the same in the child.
  // Unlocked first only for ThreadSanitizer's record (core/sanitized_build.h).
  if constexpr (kThreadSanitized) starting_.unlock();
  new (&starting_) std::shared_mutex();
}

}  // namespace WebLoader
