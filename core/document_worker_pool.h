#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

#include <fmt/format.h>

#include "core/process_exit.h"
#include "core/rag_exception.h"
#include "core/thread_safe_queue.h"
#include "core/worker_thread.h"

namespace RAGLibrary {

// Largest max_workers ProcessWithWorkerPool accepts, the loaders' bound too:
// every worker is a thread, and a mistyped count would start that many.
inline constexpr int kMaxPoolWorkers = 1024;

// The worker pool behind ProcessDocuments of the embedders and extractors.
// Starts max_workers tasks, deals documents round robin (document i to
// worker i mod max_workers), waits until every queue is drained, then stops
// and joins every task. process runs under one results mutex, so calls never
// overlap and results come back in completion order (input order with one
// worker). Each worker handles at most one document per 10 ms pass.
//
// A failure in process never hangs the call: the worker keeps going, and the
// first failure is rethrown on the calling thread after every task has been
// joined. max_workers outside 1..kMaxPoolWorkers throws RagException before
// any task starts. process may call into Python only if the caller has
// released the GIL. The call and its tasks hold ProcessExit::Work: a process
// that ends meanwhile leaves at once (core/process_exit.h).
template <typename Document>
std::vector<Document> ProcessWithWorkerPool(std::vector<Document> documents, int max_workers,
                                            const std::function<Document(Document)>& process) {
  if (max_workers < 1 || max_workers > kMaxPoolWorkers) {
    throw RagException(
        fmt::format("ProcessDocuments: maxWorkers must be between 1 and {}, got {}", kMaxPoolWorkers, max_workers));
  }
  // The process never runs its exit work under this call or its workers,
  // which may run without the interpreter lock.
  const ProcessExit::Work calling;
  struct Worker {
    std::shared_ptr<std::future<void>> runner;
    ThreadSafeQueue<Document> queue;
  };
  std::vector<Worker> workers(static_cast<std::size_t>(max_workers));
  std::atomic<bool> stop{false};
  std::counting_semaphore<> pacing(0);
  // Guards results and first_error; held around each process call.
  std::mutex results_mutex;
  std::vector<Document> results;
  std::exception_ptr first_error;

  auto worker_loop = [&](Worker& worker) {
    const ProcessExit::Work work;
    while (!stop.load()) {
      if (std::optional<Document> document = worker.queue.pop()) {
        std::lock_guard<std::mutex> lock(results_mutex);
        try {
          results.push_back(process(std::move(*document)));
        } catch (...) {
          if (!first_error) first_error = std::current_exception();
        }
      }
      (void)pacing.try_acquire_for(std::chrono::milliseconds(10));
    }
  };
  auto stop_and_join = [&] {
    stop.store(true);
    pacing.release();
    for (Worker& worker : workers) {
      if (worker.runner) worker.runner->wait();
    }
  };

  try {
    for (Worker& worker : workers) {
      worker.runner =
          std::make_shared<std::future<void>>(StartWorkerThread([&worker_loop, &worker] { worker_loop(worker); }));
    }
  } catch (...) {
    // Tasks already started must end before the failure leaves this frame.
    stop_and_join();
    throw;
  }
  for (std::size_t i = 0; i < documents.size(); ++i) {
    workers[i % workers.size()].queue.push(documents[i]);
  }
  for (Worker& worker : workers) {
    while (worker.queue.size() != 0) {
    }
  }
  stop_and_join();
  if (first_error) std::rethrow_exception(first_error);
  return results;
}

}  // namespace RAGLibrary
