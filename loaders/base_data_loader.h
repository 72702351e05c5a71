#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/loader_records.h"
#include "core/process_exit.h"
#include "loaders/ibase_data_loader.h"

namespace DataLoader {

// What every loader shares: a fixed pool of worker threads, each with its own
// request queue and remaining-work counter, the collected records and the
// three readers. Requests are dealt round robin, request i of each call to
// worker i mod n; a loader with no workers processes them on the caller's
// thread. One thread at a time calls a loader; the workers only run the
// process callback.
//
// A concrete loader:
//   - declares `std::mutex loaderMutex;` after the base's members and holds it
//     while its process callback appends to loadedData;
//   - calls AddThreadsCallback exactly once from its constructor, then hands
//     its initial paths to its own InsertDataToExtract;
//   - implements InsertDataToExtract with InsertFilesWithExtension (files) or
//     DistributeRequests (anything else);
//   - calls StopWorkers() first in its destructor (and before rethrowing from
//     its constructor), so no request runs once its own members are gone.
//
// In a process forked from the one that built it, a loader with workers has
// none: they are threads of the parent. There it never waits for them, so
// dropping it returns at once; handing it requests throws RagException, and
// its readers answer from the records loaded before the fork, or throw
// RagException when a request was queued or running at the fork. A loader
// without workers works in a forked child as anywhere.
//
// Each worker holds ProcessExit::Work from before its thread starts to its
// end: a process that ends while one runs leaves at once
// (core/process_exit.h).
class BaseDataLoader : public IBaseDataLoader {
 public:
  using ProcessCallback = std::function<void(RAGLibrary::DataExtractRequestStruct)>;
  using BatchCallback = std::function<void()>;

  // Largest worker count a loader accepts.
  static constexpr int kMaxWorkers = 1024;

  // Sizes the worker table; starts no thread. A count below 0 or above
  // kMaxWorkers throws RagException. The unsigned overload serves the
  // loaders whose count is unsigned, so large values are refused as they are.
  explicit BaseDataLoader(int threadsNum);
  explicit BaseDataLoader(unsigned int threadsNum);
  // Lets the queued work finish, then stops and joins the workers (in a
  // forked child: returns at once).
  ~BaseDataLoader() override;

  BaseDataLoader(const BaseDataLoader&) = delete;
  BaseDataLoader& operator=(const BaseDataLoader&) = delete;

  // Readers: each first waits until every handed-out request has finished.
  std::optional<RAGLibrary::LoaderDataStruct> GetTextContent(const std::string& fileIdentifier) override;
  bool KeywordExists(const std::string& fileName, const std::string& keyword) override;
  RAGLibrary::UpperKeywordData GetKeywordOccurences(const std::string& keyword) override;

  // Stores the callbacks and starts one worker per table entry. start and
  // end bracket a batch: once per worker on its own thread, or once around
  // each inline batch. A failure to start a thread (std::system_error)
  // leaves here; the workers started so far are stopped by the destructor.
  void AddThreadsCallback(ProcessCallback process, BatchCallback start = [] {}, BatchCallback end = [] {});

  // Hands the requests to the workers and returns at once, or, without
  // workers, processes them here between one start and one end call; a
  // failure then leaves at once (later requests unprocessed, no end call).
  void DistributeRequests(const std::vector<RAGLibrary::DataExtractRequestStruct>& requests);

  // One request per regular file whose extension equals extension byte for
  // byte, from files named directly and from directory trees walked
  // recursively; each is announced as "IsRegularFile: <path>" on standard
  // output. Missing paths are skipped; a file-system error
  // (std::filesystem::filesystem_error) leaves with nothing distributed. A
  // path holding a NUL byte is neither examined nor announced: its request
  // is distributed as given, in its place, and the reader refuses it.
  // Always ends with DistributeRequests, also for an empty list.
  void InsertFilesWithExtension(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths,
                                const std::string& extension);

  // Throws RagException when the workers were never started.
  void WaitForThreadRunners();
  // Returns when every worker's remaining-work counter is 0; at once in a
  // forked child.
  void WaitForPendingWork();
  // Lets the queued work finish, stops the workers and joins them, so that
  // their end callbacks have run. Later calls do nothing, and neither does a
  // call in a forked child.
  void StopWorkers();

 protected:
  // Every record loaded so far, in append order; appended only by the
  // process callbacks, under the concrete loader's loaderMutex.
  std::vector<RAGLibrary::LoaderDataStruct> loadedData;
  std::atomic<bool> stopThreads{false};
  // The workers' 10 ms pacing; released once, by the shutdown.
  std::counting_semaphore<> threadSemaphore{0};
  // Sized once: each running worker holds a reference to its own entry.
  std::vector<RAGLibrary::ThreadStruct> workerThreads;
  ProcessCallback processCallback;
  BatchCallback startCallback;
  BatchCallback endCallback;
  bool threadsEnabled = false;

 private:
  void RunWorker(RAGLibrary::ThreadStruct& entry, RAGLibrary::ProcessExit::WorkerStart starting,
                 const ProcessCallback& process, const BatchCallback& start, const BatchCallback& end);
  // True for a loader with workers in a process forked from the one that
  // built it. The first such call sets the parent's workers aside.
  bool WorkersBelongToParent();
  // Throws RagException when WorkersBelongToParent.
  void RequireWorkersOfThisProcess();
  // What each reader does first: WaitForPendingWork, or in a forked child,
  // throws RagException when the records may lack requests of the parent.
  void WaitForRecords();

  // The count of forks that led to the process that built the loader.
  unsigned long ownerForkCount;
  // Set in a forked child once the parent's workers are set aside, with
  // whether any of them had a request queued or running at the fork.
  bool parentWorkersSetAside = false;
  bool requestsPendingAtFork = false;
};

}  // namespace DataLoader
