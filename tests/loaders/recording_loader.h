#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/rag_exception.h"
#include "loaders/base_data_loader.h"

namespace quillmark_test {

// One event seen by a RecordingLoader, with the thread it ran on.
struct Event {
  std::string what;  // "start", "end" or the request's target
  std::thread::id thread;
};

// A loader whose process callback records each request (and appends a record
// named after the target with one entry, the target itself), and whose start
// and end callbacks record themselves. A target beginning with "fail" throws
// RagException("boom: <target>"); "sleep" pauses 5 ms first. Takes files
// with extension ".txt" from InsertDataToExtract.
class RecordingLoader : public DataLoader::BaseDataLoader {
 public:
  explicit RecordingLoader(int workers) : BaseDataLoader(workers) {
    AddThreadsCallback([this](RAGLibrary::DataExtractRequestStruct request) { Process(request); },
                       [this] { Record("start"); }, [this] { Record("end"); });
  }
  ~RecordingLoader() override { StopWorkers(); }

  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    InsertFilesWithExtension(dataPaths, ".txt");
  }

  // Handed straight to the workers, without file expansion.
  void Deal(const std::vector<std::string>& targets) {
    std::vector<RAGLibrary::DataExtractRequestStruct> requests;
    for (const std::string& target : targets) requests.emplace_back(target, 0);
    DistributeRequests(requests);
  }

  // Safe once the workers are stopped or idle (after a reader call).
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(loaderMutex);
    return events_;
  }
  std::vector<RAGLibrary::DataExtractRequestStruct> Requests() {
    std::lock_guard<std::mutex> lock(loaderMutex);
    return requests_;
  }
  std::size_t RecordCount() {
    WaitForPendingWork();
    return loadedData.size();
  }

 private:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(loaderMutex);
    events_.push_back({what, std::this_thread::get_id()});
  }

  void Process(const RAGLibrary::DataExtractRequestStruct& request) {
    const std::string& target = request.targetIdentifier;
    if (target.rfind("sleep", 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Record(target);
    if (target.rfind("fail", 0) == 0) throw RAGLibrary::RagException("boom: " + target);
    std::lock_guard<std::mutex> lock(loaderMutex);
    requests_.push_back(request);
    loadedData.emplace_back(target, std::vector<std::string>{target});
  }

  // Guards events_, requests_ and the appends to loadedData.
  std::mutex loaderMutex;
  std::vector<Event> events_;
  std::vector<RAGLibrary::DataExtractRequestStruct> requests_;
};

// The targets processed on one thread, in order.
inline std::vector<std::string> TargetsOn(const std::vector<Event>& events, std::thread::id thread) {
  std::vector<std::string> targets;
  for (const Event& event : events) {
    if (event.thread == thread && event.what != "start" && event.what != "end") targets.push_back(event.what);
  }
  return targets;
}

inline std::thread::id ThreadOf(const std::vector<Event>& events, const std::string& what) {
  auto it = std::find_if(events.begin(), events.end(), [&](const Event& e) { return e.what == what; });
  return it == events.end() ? std::thread::id() : it->thread;
}

}  // namespace quillmark_test
