#include "loaders/base_data_loader.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/error_report.h"
#include "core/fork_count.h"
#include "core/line_output.h"
#include "core/process_exit.h"
#include "core/rag_exception.h"
#include "core/thread_safe_queue.h"
#include "core/worker_thread.h"

namespace DataLoader {

namespace {

using RAGLibrary::DataExtractRequestStruct;

// What a forked child sets aside of a parent's loader, never to be
// destroyed: the worker table, whose futures would wait for ever for threads
// that run only in the parent, and, when a request was under way at the
// fork, the records, one of which may be half appended. Kept reachable from
// set_aside, so that leak checkers do not report it.
struct SetAside {
  std::vector<RAGLibrary::ThreadStruct> workers;
  std::vector<RAGLibrary::LoaderDataStruct> records;
  SetAside* next = nullptr;
};
std::atomic<SetAside*> set_aside{nullptr};

void KeepForEver(SetAside* entry) {
  entry->next = set_aside.load();
  while (!set_aside.compare_exchange_weak(entry->next, entry)) {
  }
}

constexpr const char* kWorkersOfParent =
    "BaseDataLoader: this loader's workers belong to the parent process; build a new loader in the child";
constexpr const char* kRecordsOfParent =
    "BaseDataLoader: this loader's workers belong to the parent process, where requests were still pending "
    "at the fork; build a new loader in the child";

// The table is sized before any thread starts, so a count is checked before
// it becomes a size: a negative one would wrap to a huge allocation.
std::size_t CheckedWorkerCount(long long threads_num) {
  if (threads_num < 0 || threads_num > BaseDataLoader::kMaxWorkers) {
    throw RAGLibrary::RagException(fmt::format("BaseDataLoader: worker count {} is outside 0..{}", threads_num,
                                               BaseDataLoader::kMaxWorkers));
  }
  return static_cast<std::size_t>(threads_num);
}

// Reports the exception being handled as its text and a line end on
// standard error. Called from a catch block on a worker, where nothing
// else can receive it.
void ReportWorkerFailure() noexcept {
  try {
    try {
      throw;
    } catch (const std::exception& e) {
      RAGLibrary::ReportError(e.what());
    } catch (...) {
      RAGLibrary::ReportError("Loader worker: unknown exception");
    }
  } catch (...) {
    // Standard error itself failed; the worker must go on regardless.
  }
}

// Runs a start or end callback on a worker; a failure is reported and the
// worker carries on.
void RunBatchCallback(const BaseDataLoader::BatchCallback& callback) noexcept {
  try {
    callback();
  } catch (...) {
    ReportWorkerFailure();
  }
}

void AddFileIfTaken(const std::filesystem::path& file, unsigned int limit, const std::string& extension,
                    std::vector<DataExtractRequestStruct>& collected) {
  if (!std::filesystem::is_regular_file(file) || file.extension().string() != extension) return;
  RAGLibrary::PrintLine(fmt::format("IsRegularFile: {}", file.string()));
  collected.emplace_back(file.string(), limit);
}

}  // namespace

BaseDataLoader::BaseDataLoader(int threadsNum) : ownerForkCount(RAGLibrary::ForkCount()) {
  std::size_t count = CheckedWorkerCount(threadsNum);
  if (count == 0) return;
  threadsEnabled = true;
  workerThreads = std::vector<RAGLibrary::ThreadStruct>(count);
}

BaseDataLoader::BaseDataLoader(unsigned int threadsNum) : ownerForkCount(RAGLibrary::ForkCount()) {
  std::size_t count = CheckedWorkerCount(threadsNum);
  if (count == 0) return;
  threadsEnabled = true;
  workerThreads = std::vector<RAGLibrary::ThreadStruct>(count);
}

BaseDataLoader::~BaseDataLoader() { StopWorkers(); }

void BaseDataLoader::AddThreadsCallback(ProcessCallback process, BatchCallback start, BatchCallback end) {
  processCallback = process;
  startCallback = start;
  endCallback = end;
  for (RAGLibrary::ThreadStruct& entry : workerThreads) {
    // Counted before the thread starts, so a process ending meanwhile never
    // runs its exit work under the worker's first steps.
    RAGLibrary::ProcessExit::WorkerStart starting;
    // std::function needs a copyable target: the count rides in a shared
    // pointer, taken by the one run of the thread.
    auto counted = std::make_shared<RAGLibrary::ProcessExit::WorkerStart>(std::move(starting));
    entry.threadRunner = std::make_shared<std::future<void>>(
        RAGLibrary::StartWorkerThread([this, &entry, process, start, end, counted] {
          RunWorker(entry, std::move(*counted), process, start, end);
        }));
  }
}

void BaseDataLoader::RunWorker(RAGLibrary::ThreadStruct& entry, RAGLibrary::ProcessExit::WorkerStart starting,
                               const ProcessCallback& process, const BatchCallback& start, const BatchCallback& end) {
  // The process never runs its exit work under this thread.
  const RAGLibrary::ProcessExit::Work work(std::move(starting));
  RunBatchCallback(start);
  while (!stopThreads.load()) {
    if (std::optional<DataExtractRequestStruct> request = entry.threadQueue.pop()) {
      // A failed request is reported and counted off like any other, so the
      // readers and the destructor never wait for it, and the requests
      // behind it still run.
      try {
        process(*request);
      } catch (...) {
        ReportWorkerFailure();
      }
      entry.threadRemainingWork.fetch_sub(1);
    }
    (void)threadSemaphore.try_acquire_for(std::chrono::milliseconds(10));
  }
  RunBatchCallback(end);
}

void BaseDataLoader::DistributeRequests(const std::vector<DataExtractRequestStruct>& requests) {
  if (threadsEnabled) {
    RequireWorkersOfThisProcess();
    WaitForThreadRunners();
    // Every call deals from worker 0 again. The counter goes up before the
    // push, so a reader never sees 0 while a request is queued.
    for (std::size_t i = 0; i < requests.size(); ++i) {
      RAGLibrary::ThreadStruct& entry = workerThreads[i % workerThreads.size()];
      entry.threadRemainingWork.fetch_add(1);
      entry.threadQueue.push(requests[i]);
    }
    return;
  }
  RAGLibrary::ThreadSafeQueue<DataExtractRequestStruct> batch(requests);
  startCallback();
  while (std::optional<DataExtractRequestStruct> request = batch.pop()) {
    processCallback(*request);
  }
  endCallback();
}

void BaseDataLoader::InsertFilesWithExtension(const std::vector<DataExtractRequestStruct>& dataPaths,
                                              const std::string& extension) {
  // Refused before any file is announced.
  if (threadsEnabled) RequireWorkersOfThisProcess();
  std::vector<DataExtractRequestStruct> collected;
  for (const DataExtractRequestStruct& request : dataPaths) {
    // The file system would see only the text before a NUL byte and could
    // name another file: such a request goes on unexamined, for the loader's
    // reader to refuse like any file it cannot read.
    if (request.targetIdentifier.find('\0') != std::string::npos) {
      collected.push_back(request);
      continue;
    }
    std::filesystem::path path(request.targetIdentifier);
    if (std::filesystem::is_directory(path)) {
      for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(path)) {
        AddFileIfTaken(entry.path(), request.extractContentLimit, extension, collected);
      }
    } else if (std::filesystem::is_regular_file(path)) {
      AddFileIfTaken(path, request.extractContentLimit, extension, collected);
    }
  }
  DistributeRequests(collected);
}

void BaseDataLoader::WaitForThreadRunners() {
  // The runners are set by AddThreadsCallback on this same thread, so one
  // that is missing now would never appear: fail instead of spinning.
  for (const RAGLibrary::ThreadStruct& entry : workerThreads) {
    if (!entry.threadRunner) {
      throw RAGLibrary::RagException("BaseDataLoader: requests handed out before the workers were started");
    }
  }
}

void BaseDataLoader::WaitForPendingWork() {
  // A parent's counters never move in a forked child.
  if (WorkersBelongToParent()) return;
  for (const RAGLibrary::ThreadStruct& entry : workerThreads) {
    while (entry.threadRemainingWork.load() != 0) {
    }
  }
}

void BaseDataLoader::StopWorkers() {
  // A forked child neither waits for nor joins the parent's workers.
  if (WorkersBelongToParent()) return;
  if (stopThreads.load()) return;
  WaitForPendingWork();
  stopThreads.store(true);
  // One release ends one worker's wait at once; the others see the flag at
  // their 10 ms deadline.
  threadSemaphore.release();
  for (RAGLibrary::ThreadStruct& entry : workerThreads) {
    if (entry.threadRunner && entry.threadRunner->valid()) entry.threadRunner->wait();
  }
}

bool BaseDataLoader::WorkersBelongToParent() {
  if (!threadsEnabled || RAGLibrary::ForkCount() == ownerForkCount) return false;
  if (!parentWorkersSetAside) {
    // A worker's counter goes up before its request is queued and down once
    // the request is done, record appended: 0 everywhere means no record was
    // being written at the fork.
    for (const RAGLibrary::ThreadStruct& entry : workerThreads) {
      if (entry.threadRemainingWork.load() != 0) requestsPendingAtFork = true;
    }
    // Moved by construction, which leaves both members empty and destroys
    // nothing of theirs.
    KeepForEver(new SetAside{std::move(workerThreads), requestsPendingAtFork
                                                           ? std::move(loadedData)
                                                           : std::vector<RAGLibrary::LoaderDataStruct>{}});
    parentWorkersSetAside = true;
  }
  return true;
}

void BaseDataLoader::RequireWorkersOfThisProcess() {
  if (WorkersBelongToParent()) throw RAGLibrary::RagException(kWorkersOfParent);
}

void BaseDataLoader::WaitForRecords() {
  if (WorkersBelongToParent() && requestsPendingAtFork) throw RAGLibrary::RagException(kRecordsOfParent);
  WaitForPendingWork();
}

std::optional<RAGLibrary::LoaderDataStruct> BaseDataLoader::GetTextContent(const std::string& fileIdentifier) {
  WaitForRecords();
  for (const RAGLibrary::LoaderDataStruct& record : loadedData) {
    if (record.fileIdentifer == fileIdentifier) return record;
  }
  return std::nullopt;
}

bool BaseDataLoader::KeywordExists(const std::string& fileName, const std::string& keyword) {
  WaitForRecords();
  for (const RAGLibrary::LoaderDataStruct& record : loadedData) {
    if (record.fileIdentifer != fileName) continue;
    for (const std::string& text : record.textContent) {
      if (text.find(keyword) != std::string::npos) return true;
    }
  }
  return false;
}

RAGLibrary::UpperKeywordData BaseDataLoader::GetKeywordOccurences(const std::string& keyword) {
  WaitForRecords();
  RAGLibrary::UpperKeywordData result;
  for (const RAGLibrary::LoaderDataStruct& record : loadedData) {
    // The record's map entry is made on its first hit only.
    RAGLibrary::KeywordData* per_file = nullptr;
    for (std::size_t i = 0; i < record.textContent.size(); ++i) {
      const std::string& text = record.textContent[i];
      // Restarting one byte after each hit's start counts overlapping hits.
      for (std::size_t pos = text.find(keyword); pos != std::string::npos; pos = text.find(keyword, pos + 1)) {
        if (per_file == nullptr) per_file = &result.keywordDataPerFile[record.fileIdentifer];
        ++result.totalOccurences;
        ++per_file->occurrences;
        per_file->position.emplace_back(static_cast<int>(i), static_cast<int>(pos));
      }
    }
  }
  return result;
}

}  // namespace DataLoader
