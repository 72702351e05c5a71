/*
 * Checks ThreadSafeQueue in three ways: first-in first-out order with pop giving nullopt instead
 * of waiting on an empty queue, copies and assignments that share no state, and four producers
 * with four consumers running at once handing on every value exactly once.
 */
#include "core/thread_safe_queue.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace RAGLibrary {
namespace {

TEST(ThreadSafeQueue, PopsInPushOrderAndNeverWaitsWhenEmpty) {
  ThreadSafeQueue<std::string> queue(std::vector<std::string>{"r1", "r2", "r3"});
  EXPECT_EQ(queue.pop(), "r1");
  EXPECT_EQ(queue.pop(), "r2");
  queue.push("r4");
  EXPECT_EQ(queue.pop(), "r3");
  EXPECT_EQ(queue.pop(), "r4");
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ThreadSafeQueue, CopiesAreIndependent) {
  ThreadSafeQueue<std::string> source(std::vector<std::string>{"a", "b"});
  ThreadSafeQueue<std::string> copy(source);
  copy.push("c");
  EXPECT_EQ(source.pop(), "a");
  EXPECT_EQ(source.size(), 1u);
  EXPECT_EQ(copy.size(), 3u);

  ThreadSafeQueue<std::string> assigned;
  assigned = copy;
  assigned = assigned;  // self-assignment changes nothing
  copy.clear();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(assigned.size(), 3u);
  EXPECT_EQ(assigned.pop(), "a");
}

// Every pushed value comes out exactly once, whatever the interleaving.
TEST(ThreadSafeQueue, ConcurrentPushAndPopLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  ThreadSafeQueue<int> queue;
  std::atomic<int> producers_done{0};
  std::vector<std::vector<int>> popped(kProducers);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Producer p pushes p*20000 up to p*20000+19999, so together the producers cover 0 to 79999
      // with no overlap.
      for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
      ++producers_done;
    });
    // Each consumer keeps polling. An empty pop ends it only once every producer has finished and
    // the queue reads empty, so values pushed late are still taken.
    threads.emplace_back([&, p] {
      while (true) {
        if (auto value = queue.pop()) {
          popped[p].push_back(*value);
        } else if (producers_done.load() == kProducers && queue.size() == 0) {
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int> all;
  for (const auto& part : popped) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  // With the size already checked, all[i] == i after sorting shows that no value was lost or
  // popped twice.
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace RAGLibrary
