#include "core/worker_thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace RAGLibrary {
namespace {

// The process's mapped address space, in bytes.
std::size_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(WorkerThread, FutureWaitsLikeAnAsyncOne) {
  // get() rethrows what the work threw.
  std::future<void> failing = StartWorkerThread([] { throw std::runtime_error("from the worker"); });
  EXPECT_THROW(
      {
        try {
          failing.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "from the worker");
          throw;
        }
      },
      std::runtime_error);

  // A future dropped unwaited joins its thread first.
  std::atomic<bool> finished{false};
  {
    std::future<void> dropped = StartWorkerThread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished.store(true);
    });
  }
  EXPECT_TRUE(finished.load());
}

TEST(WorkerThread, HasTheRoomOfADefaultThreadAndGivesItBack) {
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  std::size_t default_size = 0;
  pthread_attr_getstacksize(&defaults, &default_size);
  pthread_attr_destroy(&defaults);

  std::size_t worker_size = 0;
  StartWorkerThread([&] {
    pthread_attr_t own;
    pthread_getattr_np(pthread_self(), &own);
    pthread_attr_getstacksize(&own, &worker_size);
    pthread_attr_destroy(&own);
  }).get();
  EXPECT_GE(worker_size, default_size);

  // Each stack is unmapped once its thread is joined: a hundred starts
  // leave less than ten stacks' worth mapped (the sanitizers' runtimes keep
  // some memory of their own per thread).
  StartWorkerThread([] {}).get();
  const std::size_t before = MappedBytes();
  for (int i = 0; i < 100; ++i) StartWorkerThread([] {}).wait();
  EXPECT_LT(MappedBytes(), before + 10 * worker_size);
}

}  // namespace
}  // namespace RAGLibrary
