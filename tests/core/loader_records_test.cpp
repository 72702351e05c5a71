/*
 * Checks records from the loader header: a ThreadStruct is not gone before its task ends, moving
 * one carries its queue and work counter and leaves the source's runner null, and the keyword map
 * sorts its keys byte by byte.
 */
#include "core/loader_records.h"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace RAGLibrary {
namespace {

// The task sleeps 50 ms before it sets finished, so the check after the block passes only if the
// task ended before the block did.
TEST(ThreadStruct, DestructionWaitsForTheTask) {
  std::atomic<bool> finished{false};
  {
    ThreadStruct worker(std::make_shared<std::future<void>>(std::async(std::launch::async, [&] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          finished = true;
                        })),
                        ThreadSafeQueue<DataExtractRequestStruct>(), 0);
  }
  EXPECT_TRUE(finished.load());
}

TEST(ThreadStruct, MoveKeepsQueueAndCounterAndLeavesSourceWithoutRunner) {
  ThreadStruct source(std::make_shared<std::future<void>>(std::async(std::launch::async, [] {})),
                      ThreadSafeQueue<DataExtractRequestStruct>({DataExtractRequestStruct("a", 1)}), 3);
  std::vector<ThreadStruct> workers;
  workers.push_back(std::move(source));
  EXPECT_EQ(source.threadRunner, nullptr);
  EXPECT_EQ(workers[0].threadRemainingWork.load(), 3u);
  EXPECT_EQ(workers[0].threadQueue.size(), 1u);
  ASSERT_NE(workers[0].threadRunner, nullptr);
}

// 'Z' is 0x5A and 'a' is 0x61, so in byte order "Zeta" comes before "alpha", though it would come
// after if case were ignored.
TEST(LoaderRecords, KeywordMapOrdersKeysByBytes) {
  UpperKeywordData data;
  data.keywordDataPerFile["alpha"];
  data.keywordDataPerFile["Zeta"];
  EXPECT_EQ(data.keywordDataPerFile.begin()->first, "Zeta");
}

}  // namespace
}  // namespace RAGLibrary
