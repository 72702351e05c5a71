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

std::size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) ++count;
  return count;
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
  // leave the mappings as they were.
  StartWorkerThread([] {}).get();
  const std::size_t before = MappingCount();
  for (int i = 0; i < 100; ++i) StartWorkerThread([] {}).wait();
  EXPECT_LE(MappingCount(), before + 2);
}

}  // namespace
}  // namespace RAGLibrary
