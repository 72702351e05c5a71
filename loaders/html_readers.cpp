#include "loaders/html_readers.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "loaders/html_reader_memory_budget.h"
#include "loaders/html_reader_protocol.h"
#include "loaders/html_reader_reply.h"
#include "platform/bounded_child_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLMARK_SANITIZED 1
#endif
#endif

namespace WebLoader {

namespace {

// Readers kept idle at most, for the next pages of this process's loaders.
std::size_t MaxIdleReaders() { return std::max(8u, std::thread::hardware_concurrency()); }

// A reply broken in the middle: the reader has this long to write how its
// parsing process ended.
constexpr std::chrono::seconds kLastWordsTime{2};
// How long a reader whose input has ended may take to stop.
constexpr std::chrono::seconds kStopTime{2};

const std::string& ReaderPath() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&HtmlReaderLimitsFor), &info) == 0 || info.dli_fname == nullptr) {
      return std::string(kHtmlReaderProgram);
    }
    return (std::filesystem::absolute(info.dli_fname).parent_path() / kHtmlReaderProgram).string();
  }();
  return path;
}

[[noreturn]] void ThrowParseStatus(int status) {
  throw RAGLibrary::RagException(fmt::format("Failed to parse HTML document with status: {}", status));
}

// The refusal an end other than a page's lines stands for.
[[noreturn]] void ThrowEndStatus(const std::optional<HtmlReaderEnd>& end) {
  if (!end) ThrowParseStatus(kHtmlParseReaderFailed);
  if (end->signaled != 0) {
    switch (end->code) {
      case SIGPROF:  // the page's CPU time
      case SIGXCPU:  // the host's own CPU limit
        ThrowParseStatus(kHtmlParseOutOfTime);
      case SIGKILL:  // the kernel, freeing memory (a hard CPU limit comes after SIGXCPU)
        ThrowParseStatus(kHtmlParseOutOfMemory);
      default:
        ThrowParseStatus(kHtmlParseReaderFailed);
    }
  }
  switch (end->code) {
    case kHtmlReaderNoTree:
      throw RAGLibrary::RagException("Failed to create HTML document");
    case kHtmlReaderOutOfMemory:
      ThrowParseStatus(kHtmlParseOutOfMemory);
    case kHtmlReaderTooManyBytes:
      ThrowParseStatus(kHtmlParseTooManyBytes);
    default:
      ThrowParseStatus(kHtmlParseReaderFailed);
  }
}

HtmlReaderMemoryBudget& MemoryBudget() {
  static HtmlReaderMemoryBudget* budget = new HtmlReaderMemoryBudget(HtmlReaderMemoryBudgetBytes());
  return *budget;
}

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

// Every reader of the process, so that a forked child can let go of them,
// and the lock that guards them and the idle lists. Readers start under
// it, so that a fork never copies a reader's descriptors before they are
// known here.
struct ReaderRegistry {
  std::mutex mutex;
  std::vector<HtmlReaderProcess*> live;
};

ReaderRegistry& Registry();

}  // namespace

// One running reader program.
class HtmlReaderProcess {
 public:
  // Call with the registry's lock held.
  HtmlReaderProcess() : child_(ReaderPath(), {ReaderPath()}) { Registry().live.push_back(this); }
  ~HtmlReaderProcess() {
    {
      std::lock_guard<std::mutex> lock(Registry().mutex);
      std::vector<HtmlReaderProcess*>& live = Registry().live;
      live.erase(std::find(live.begin(), live.end(), this));
    }
    if (!usable_) return;  // killed already, or left to the parent process; the child's destructor does the rest
    // Its input ended, the reader stops by itself; the child's destructor
    // kills it should it not.
    child_.EndInput();
    try {
      child_.WaitUntil(platform::BoundedChild::Clock::now() + kStopTime);
    } catch (const std::system_error&) {
      // poll failed: the child's destructor kills it and waits.
    }
  }
  HtmlReaderProcess(const HtmlReaderProcess&) = delete;
  HtmlReaderProcess& operator=(const HtmlReaderProcess&) = delete;

  // Whether it can take another page.
  bool usable() const { return usable_; }

  // In a forked child: the reader is the parent's.
  void Abandon() {
    usable_ = false;
    child_.Abandon();
  }

  std::optional<std::vector<std::string>> BodyTextLines(const std::string& html, const HtmlReaderLimits& limits,
                                                        std::uint64_t address_space) {
    // Not used again unless a whole reply comes back.
    usable_ = false;
    HtmlReaderRequest request{html.size(), std::min(limits.parser_bytes, address_space), 0, limits.cpu_seconds,
                              limits.idle_resident_bytes};
#ifndef QUILLMARK_SANITIZED
    // The sanitizers reserve terabytes of address space up front; there the
    // parser's own cap bounds the parsing process's memory.
    request.address_space = address_space;
#endif
    std::string input(reinterpret_cast<const char*>(&request), sizeof request);
    input += html;
    HtmlReaderReply reply(HtmlLinesCostCap(html.size()));
    auto take = [&](std::string_view bytes) { return reply.Take(bytes); };
    const auto deadline = platform::BoundedChild::Clock::now() + limits.deadline;
    auto answer = child_.Exchange(input, deadline, take);
    if (answer == platform::BoundedChild::Reply::kComplete && !reply.whole()) {
      // Broken in the middle: a reader whose parsing process died there
      // writes how it ended and closes.
      answer = child_.Exchange({}, std::min(deadline, platform::BoundedChild::Clock::now() + kLastWordsTime), take);
    }
    if (answer != platform::BoundedChild::Reply::kComplete) {
      child_.Kill();
      if (answer == platform::BoundedChild::Reply::kClosed && reply.LastEnd()) ThrowEndStatus(reply.LastEnd());
      if (reply.broken_status() != 0) ThrowParseStatus(reply.broken_status());
      if (answer == platform::BoundedChild::Reply::kDeadline) ThrowParseStatus(kHtmlParseNoAnswer);
      ThrowParseStatus(kHtmlParseReaderFailed);
    }
    const HtmlReaderEnd& end = reply.end();
    if (end.signaled == 0 && end.code == kHtmlReaderLinesWritten) {
      usable_ = true;
      return reply.TakeLines();
    }
    if (end.signaled == 0 && end.code == kHtmlReaderNoBody) {
      usable_ = true;
      return std::nullopt;
    }
    // The parser goes on after these; after any other end it is gone.
    if (end.signaled == 0 && (end.code == kHtmlReaderNoTree || end.code == kHtmlReaderTooManyBytes)) {
      usable_ = true;
    } else {
      child_.Kill();
    }
    ThrowEndStatus(end);
  }

 private:
  platform::BoundedChild child_;
  bool usable_ = true;
};

namespace {

ReaderRegistry& Registry() {
  static ReaderRegistry* registry = [] {
    // A forked child (os.fork, multiprocessing) inherits the descriptors
    // of the parent's readers but not their threads: it closes them and
    // never writes to, reads from, signals or waits for those readers.
    pthread_atfork(
        [] {
          Registry().mutex.lock();
          MemoryBudget().mutex().lock();
        },
        [] {
          MemoryBudget().mutex().unlock();
          Registry().mutex.unlock();
        },
        [] {
          for (HtmlReaderProcess* reader : Registry().live) reader->Abandon();
          MemoryBudget().ForgetAfterFork();
          MemoryBudget().mutex().unlock();
          Registry().mutex.unlock();
        });
    return new ReaderRegistry();
  }();
  return *registry;
}

}  // namespace

HtmlReaders& HtmlReaders::Shared() {
  static HtmlReaders* shared = new HtmlReaders();
  return *shared;
}

HtmlReaders::HtmlReaders() : HtmlReaders(MemoryBudget()) {}

HtmlReaders::HtmlReaders(HtmlReaderMemoryBudget& budget) : budget_(budget) { Registry(); }

HtmlReaders::~HtmlReaders() {
  std::vector<std::unique_ptr<HtmlReaderProcess>> idle;
  {
    std::lock_guard<std::mutex> lock(Registry().mutex);
    idle.swap(idle_);
  }
}

std::unique_ptr<HtmlReaderProcess> HtmlReaders::Acquire() {
  std::vector<std::unique_ptr<HtmlReaderProcess>> inherited;
  std::lock_guard<std::mutex> lock(Registry().mutex);
  while (!idle_.empty()) {
    std::unique_ptr<HtmlReaderProcess> reader = std::move(idle_.back());
    idle_.pop_back();
    if (reader->usable()) return reader;
    inherited.push_back(std::move(reader));  // a parent's: let go after the lock
  }
  return std::make_unique<HtmlReaderProcess>();
}

void HtmlReaders::Release(std::unique_ptr<HtmlReaderProcess> reader) {
  if (!reader->usable()) return;
  std::unique_ptr<HtmlReaderProcess> surplus;
  std::lock_guard<std::mutex> lock(Registry().mutex);
  if (idle_.size() < MaxIdleReaders()) {
    idle_.push_back(std::move(reader));
  } else {
    surplus = std::move(reader);
  }
}

std::optional<std::vector<std::string>> HtmlReaders::BodyTextLines(const std::string& html) {
  const HtmlReaderLimits wanted = HtmlReaderLimitsFor(html.size());
  BudgetShare share(budget_, wanted.resident_bytes);
  const HtmlReaderLimits limits =
      HtmlReaderLimitsWithin(wanted, share.granted(), budget_.total_bytes(), MaxIdleReaders());
  std::unique_ptr<HtmlReaderProcess> reader = Acquire();
  try {
    std::optional<std::vector<std::string>> lines = reader->BodyTextLines(html, limits, limits.address_space);
    Release(std::move(reader));
    return lines;
  } catch (const RAGLibrary::RagException&) {
    Release(std::move(reader));
    throw;
  }
}

}  // namespace WebLoader
