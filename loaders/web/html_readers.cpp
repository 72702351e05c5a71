#include "loaders/web/html_readers.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <thread>

#include "core/rag_exception.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_process.h"
#include "loaders/web/html_reader_registry.h"

namespace WebLoader {

namespace {

// Readers kept idle at most, for the next pages of this process's loaders.
std::size_t MaxIdleReaders() { return std::max(8u, std::thread::hardware_concurrency()); }

// What a page holds of a budget while it is parsed.
class BudgetShare {
 public:
  BudgetShare(HtmlReaderMemoryBudget& budget, std::uint64_t bytes) : budget_(budget), granted_(budget.Reserve(bytes)) {}
  ~BudgetShare() { budget_.Release(granted_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  std::uint64_t granted() const { return granted_; }

 private:
  HtmlReaderMemoryBudget& budget_;
  const std::uint64_t granted_;
};

}  // namespace

HtmlReaders& HtmlReaders::Shared() {
  static HtmlReaders* shared = new HtmlReaders();
  return *shared;
}

HtmlReaders::HtmlReaders() : HtmlReaders(HtmlReaderRegistry::Instance().budget()) {}

HtmlReaders::HtmlReaders(HtmlReaderMemoryBudget& budget) : registry_(HtmlReaderRegistry::Instance()), budget_(budget) {}

HtmlReaders::~HtmlReaders() {
  if (registry_.Refused()) {
    // In a child forked while the list was being changed: the parent's
    // readers are left as they are, never stopped from here.
    new (&idle_) std::vector<std::unique_ptr<HtmlReaderProcess>>();
    return;
  }
  std::vector<std::unique_ptr<HtmlReaderProcess>> idle;
  {
    std::lock_guard<std::timed_mutex> lock(registry_.mutex());
    idle.swap(idle_);
  }
}

std::unique_ptr<HtmlReaderProcess> HtmlReaders::Acquire() {
  // Stopped and reaped after the lock: readers that cannot take a page
  // (dead, talking out of turn, or a parent's after a fork).
  std::vector<std::unique_ptr<HtmlReaderProcess>> gone;
  std::unique_ptr<HtmlReaderProcess> reader;
  {
    std::lock_guard<std::timed_mutex> lock(registry_.mutex());
    // Every idle reader is looked at, so that one that died while idle is
    // reaped at the next page, not when its turn comes.
    std::vector<std::unique_ptr<HtmlReaderProcess>> ready;
    for (std::unique_ptr<HtmlReaderProcess>& idle : idle_) {
      (idle->ReadyForPage() ? ready : gone).push_back(std::move(idle));
    }
    idle_ = std::move(ready);
    if (!idle_.empty()) {
      reader = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  gone.clear();
  return reader ? std::move(reader) : HtmlReaderProcess::Start(registry_);
}

void HtmlReaders::Release(std::unique_ptr<HtmlReaderProcess> reader) {
  if (!reader->ReadyForPage()) return;
  std::unique_ptr<HtmlReaderProcess> surplus;
  std::lock_guard<std::timed_mutex> lock(registry_.mutex());
  if (idle_.size() < MaxIdleReaders()) {
    idle_.push_back(std::move(reader));
  } else {
    surplus = std::move(reader);
  }
}

std::optional<std::vector<std::string>> HtmlReaders::BodyTextLines(const std::string& html) {
  // Before the idle list is looked at.
  registry_.RequireUsable();
  const HtmlReaderLimits wanted = HtmlReaderLimitsFor(html.size());
  BudgetShare share(budget_, wanted.resident_bytes);
  const HtmlReaderLimits limits =
      HtmlReaderLimitsWithin(wanted, share.granted(), budget_.total_bytes(), MaxIdleReaders());
  // A page nothing happened to goes to a new reader; the verdict bounds how
  // many readers it is given to.
  for (int readers_tried = 1;; ++readers_tried) {
    std::unique_ptr<HtmlReaderProcess> reader = readers_tried == 1 ? Acquire() : HtmlReaderProcess::Start(registry_);
    try {
      HtmlReaderProcess::Answer answer = reader->BodyTextLines(html, limits, readers_tried);
      Release(std::move(reader));
      if (answer.taken) return std::move(answer.lines);
    } catch (const RAGLibrary::RagException&) {
      Release(std::move(reader));
      throw;
    }
  }
}

}  // namespace WebLoader
