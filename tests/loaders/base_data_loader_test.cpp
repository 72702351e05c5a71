/*
 * Exercises BaseDataLoader's request pool through RecordingLoader and three small subclasses.
 * Requests are dealt round-robin, starting at worker zero on every call. Each worker runs its
 * start callback once before any work and its end callback once at shutdown. With zero workers a
 * batch runs inline on the caller, wrapped in start and end. Readers wait for queued and running
 * work. A failure on a worker is printed and skipped, while an inline failure propagates.
 * Destruction drains the queue, and worker counts outside 0..1024 are refused.
 */
#include "loaders/base_data_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/loaders/recording_loader.h"

namespace {

using quillmark_test::Event;
using quillmark_test::RecordingLoader;
using quillmark_test::TargetsOn;
using quillmark_test::ThreadOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(BaseDataLoader, DealingRestartsAtWorkerZeroOnEveryCall) {
  RecordingLoader loader(2);
  // With two workers, A goes to worker 0, B to 1 and C to 0. The second call starts at worker 0
  // again, so D goes to 0, E to 1 and F to 0.
  loader.Deal({"A", "B", "C"});
  loader.Deal({"D", "E", "F"});
  ASSERT_EQ(loader.RecordCount(), 6u);
  std::vector<Event> events = loader.Events();
  std::thread::id first = ThreadOf(events, "A");
  std::thread::id second = ThreadOf(events, "B");
  EXPECT_NE(first, second);
  // Work never runs on the calling thread when workers exist.
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_THAT(TargetsOn(events, first), ElementsAre("A", "C", "D", "F"));
  EXPECT_THAT(TargetsOn(events, second), ElementsAre("B", "E"));
}

TEST(BaseDataLoader, WorkersBeyondTheRequestsGetNothing) {
  // Four workers with only two requests: the two requests land on two distinct threads.
  RecordingLoader loader(4);
  loader.Deal({"A", "B"});
  ASSERT_EQ(loader.RecordCount(), 2u);
  std::vector<Event> events = loader.Events();
  std::set<std::thread::id> busy = {ThreadOf(events, "A"), ThreadOf(events, "B")};
  EXPECT_EQ(busy.size(), 2u);
}

TEST(BaseDataLoader, EachWorkerRunsStartFirstAndEndOnceAtShutdown) {
  RecordingLoader loader(3);
  loader.Deal({"A", "B", "C", "D"});
  // StopWorkers makes every worker run its end callback, so afterwards each of the 3 threads shows
  // one start first and one end last.
  loader.StopWorkers();
  std::vector<Event> events = loader.Events();
  std::set<std::thread::id> threads;
  for (const Event& event : events) threads.insert(event.thread);
  ASSERT_EQ(threads.size(), 3u);
  for (std::thread::id thread : threads) {
    std::vector<std::string> seen;
    for (const Event& event : events) {
      if (event.thread == thread) seen.push_back(event.what);
    }
    SCOPED_TRACE(::testing::PrintToString(seen));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "start");
    EXPECT_EQ(seen.back(), "end");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "start"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "end"), 1);
  }
}

TEST(BaseDataLoader, InlineBatchesRunOnTheCallerBetweenStartAndEnd) {
  // Zero workers means every batch runs synchronously on the calling thread.
  RecordingLoader loader(0);
  loader.Deal({"A", "B"});
  // Even an empty batch runs a start and end pair inline.
  loader.Deal({});
  std::vector<Event> events = loader.Events();
  std::vector<std::string> seen;
  for (const Event& event : events) {
    EXPECT_EQ(event.thread, std::this_thread::get_id());
    seen.push_back(event.what);
  }
  EXPECT_THAT(seen, ElementsAre("start", "A", "B", "end", "start", "end"));
  EXPECT_EQ(loader.RecordCount(), 2u);
}

TEST(BaseDataLoader, ReadersWaitForQueuedAndRunningWork) {
  RecordingLoader loader(2);
  std::vector<std::string> targets;
  for (int i = 0; i < 12; ++i) targets.push_back("sleep" + std::to_string(i));
  // Twelve requests over two workers at 5 ms each, so about 30 ms of queued work when the call
  // returns.
  loader.Deal(targets);
  // Each request takes 5 ms, so without the wait most would still be queued.
  RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("sleep");
  // Each target matches once and forms its own file entry, which holds only because the reader
  // waited for all 12.
  EXPECT_EQ(hits.totalOccurences, 12);
  EXPECT_EQ(hits.keywordDataPerFile.size(), 12u);
  EXPECT_TRUE(loader.GetTextContent("sleep11").has_value());
}

// Its callbacks touch only what the test owns, so it can rely on the base
// destructor alone to drain and stop the workers.
class CountingLoader : public DataLoader::BaseDataLoader {
 public:
  // There is no destructor of its own; the callbacks capture only the test's atomics, which
  // outlive the loader.
  CountingLoader(int workers, std::atomic<int>& processed, std::atomic<int>& ended) : BaseDataLoader(workers) {
    AddThreadsCallback(
        [&processed](RAGLibrary::DataExtractRequestStruct) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          processed.fetch_add(1);
        },
        [] {}, [&ended] { ended.fetch_add(1); });
  }
  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    DistributeRequests(dataPaths);
  }
};

TEST(BaseDataLoader, DestructionLetsQueuedWorkFinishThenStopsEveryWorker) {
  std::atomic<int> processed{0};
  std::atomic<int> ended{0};
  {
    CountingLoader loader(2, processed, ended);
    // Nine default-constructed requests, more than the two workers can take at once.
    loader.InsertDataToExtract(std::vector<RAGLibrary::DataExtractRequestStruct>(9));
  }
  // By the end of the block all nine have run and each of the two workers has ended exactly once.
  EXPECT_EQ(processed.load(), 9);
  EXPECT_EQ(ended.load(), 2);
}

TEST(BaseDataLoader, FailingRequestOnAWorkerIsReportedCountedOffAndSkipped) {
  // A single worker sees every request in order, so the failing ones sit between successful ones.
  RecordingLoader loader(1);
  ::testing::internal::CaptureStderr();
  loader.Deal({"A", "fail-1", "B"});
  loader.Deal({"fail-2", "C"});
  std::size_t records = loader.RecordCount();
  loader.StopWorkers();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only A, B and C produce records; each failing target prints "boom: <target>" and is skipped
  // while later requests still run.
  EXPECT_EQ(records, 3u);
  EXPECT_THAT(err, HasSubstr("boom: fail-1\n"));
  EXPECT_THAT(err, HasSubstr("boom: fail-2\n"));
  EXPECT_FALSE(loader.GetTextContent("fail-1").has_value());
  EXPECT_TRUE(loader.GetTextContent("C").has_value());
  std::vector<Event> events = loader.Events();
  // Failures do not stop the worker before its end callback.
  EXPECT_EQ(events.back().what, "end");
}

// A worker whose callbacks throw something that is not a std::exception
// still counts the request off, and a failing start does not stop it.
class ThrowingLoader : public DataLoader::BaseDataLoader {
 public:
  // One worker whose start and end callbacks both throw, and whose process callback throws an int
  // for the target "int".
  explicit ThrowingLoader(std::atomic<int>& processed) : BaseDataLoader(1) {
    AddThreadsCallback(
        [&processed](RAGLibrary::DataExtractRequestStruct request) {
          processed.fetch_add(1);
          if (request.targetIdentifier == "int") throw 42;
        },
        [] { throw std::runtime_error("start failed"); }, [] { throw std::runtime_error("end failed"); });
  }
  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>& dataPaths) override {
    DistributeRequests(dataPaths);
  }
};

TEST(BaseDataLoader, NonStandardExceptionsAndFailingBatchCallbacksOnWorkers) {
  std::atomic<int> processed{0};
  ::testing::internal::CaptureStderr();
  {
    ThrowingLoader loader(processed);
    // Each request pairs a target with 0.
    loader.InsertDataToExtract({{"int", 0}, {"ok", 0}});
    // The process callback never stores a record, so nothing is found.
    EXPECT_FALSE(loader.KeywordExists("ok", ""));
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  // Both requests ran even though the start callback threw first.
  EXPECT_EQ(processed.load(), 2);
  EXPECT_THAT(err, HasSubstr("start failed\n"));
  // A thrown value that is not a std::exception is reported with this fixed text.
  EXPECT_THAT(err, HasSubstr("Loader worker: unknown exception\n"));
  // The end failure is printed during destruction and does not escape it.
  EXPECT_THAT(err, HasSubstr("end failed\n"));
}

TEST(BaseDataLoader, InlineFailureStopsTheBatchAndReachesTheCaller) {
  // Inline, the exception leaves Deal: A is kept, "fail" is the last event, and there is neither
  // an end event nor a run of B.
  RecordingLoader loader(0);
  EXPECT_THROW(loader.Deal({"A", "fail", "B"}), RAGLibrary::RagException);
  std::vector<std::string> seen;
  for (const Event& event : loader.Events()) seen.push_back(event.what);
  EXPECT_THAT(seen, ElementsAre("start", "A", "fail"));
  EXPECT_TRUE(loader.GetTextContent("A").has_value());
  EXPECT_FALSE(loader.GetTextContent("B").has_value());
}

// Built from an unsigned count, as the file loaders are.
class UnsignedCountLoader : public DataLoader::BaseDataLoader {
 public:
  // The unsigned value is checked as given: 3000000000 appears in the message rather than a
  // wrapped negative.
  explicit UnsignedCountLoader(unsigned int workers) : BaseDataLoader(workers) {}
  void InsertDataToExtract(const std::vector<RAGLibrary::DataExtractRequestStruct>&) override {}
};

TEST(BaseDataLoader, RefusesWorkerCountsItCannotServe) {
  struct Case {
    const char* name;
    std::function<void()> build;
    const char* message;
  };
  // Valid counts are 0 through 1024 inclusive; each case lies just outside that range or at an
  // extreme of int or unsigned.
  const Case cases[] = {
      {"negative", [] { RecordingLoader loader(-1); }, "worker count -1 is outside 0..1024"},
      {"int_min", [] { RecordingLoader loader(INT_MIN); }, "worker count -2147483648 is outside 0..1024"},
      {"above_bound", [] { RecordingLoader loader(1025); }, "worker count 1025 is outside 0..1024"},
      {"huge_unsigned", [] { UnsignedCountLoader loader(3000000000u); },
       "worker count 3000000000 is outside 0..1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.build();
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      // Every refusal message is prefixed with "BaseDataLoader: ".
      EXPECT_EQ(std::string(e.what()), std::string("BaseDataLoader: ") + c.message);
    }
  }
}

}  // namespace
