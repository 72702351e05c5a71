#include "chunking/parallel_batch.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "core/rag_exception.h"
#include "core/sanitized_build.h"
#include "tests/core/forked_child.h"

namespace {

using Chunk::RunParallelBatch;

// The team size is a per-thread OpenMP default that a batch leaves behind, so
// each test that depends on it runs on a fresh thread of its own.
template <typename Fn>
void OnFreshThread(Fn fn) {
  std::thread thread(fn);
  thread.join();
}

struct Visit {
  std::size_t index;
  int thread;
  int team;
};

TEST(ParallelBatch, ContiguousBlocksCoverEveryIndexOnce) {
  for (std::size_t count : {0u, 1u, 3u, 10u, 37u}) {
    for (int max_workers : {1, 3, 4, 0, -1, 1000}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " max_workers " << max_workers);
      OnFreshThread([&] {
        std::mutex mutex;
        std::vector<Visit> visits;
        RunParallelBatch(count, max_workers, [&](std::size_t i) {
          std::lock_guard<std::mutex> lock(mutex);
          visits.push_back({i, omp_get_thread_num(), omp_get_num_threads()});
        });
        ASSERT_EQ(visits.size(), count);
        if (count == 0) return;
        const auto team = static_cast<std::size_t>(visits.front().team);
        if (max_workers > 0) EXPECT_LE(team, static_cast<std::size_t>(max_workers));
        // Per thread, the indices it handled, in the order it handled them.
        std::map<int, std::vector<std::size_t>> by_thread;
        for (const Visit& v : visits) by_thread[v.thread].push_back(v.index);
        const std::size_t q = count / team;
        const std::size_t r = count % team;
        std::size_t seen = 0;
        for (const auto& [thread, indices] : by_thread) {
          const auto t = static_cast<std::size_t>(thread);
          const std::size_t begin = t < r ? t * (q + 1) : r + t * q;
          std::vector<std::size_t> want(t < r ? q + 1 : q);
          for (std::size_t k = 0; k < want.size(); ++k) want[k] = begin + k;
          EXPECT_EQ(indices, want) << "thread " << thread;
          seen += indices.size();
        }
        EXPECT_EQ(seen, count);
      });
    }
  }
}

TEST(ParallelBatch, SmallMaxWorkersStaysTheThreadsDefault) {
  OnFreshThread([] {
    const int initial = omp_get_max_threads();
    EXPECT_EQ(Chunk::SetBatchTeamSize(0), initial);
    EXPECT_EQ(Chunk::SetBatchTeamSize(initial + 5), initial);
    EXPECT_EQ(Chunk::SetBatchTeamSize(1), 1);
    // A later, larger request on the same thread never raises it again.
    EXPECT_EQ(Chunk::SetBatchTeamSize(4), 1);
    EXPECT_EQ(omp_get_max_threads(), 1);
    std::atomic<int> largest_team{0};
    RunParallelBatch(8, 4, [&](std::size_t) { largest_team = std::max(largest_team.load(), omp_get_num_threads()); });
    EXPECT_EQ(largest_team.load(), 1);
  });
}

TEST(ParallelBatch, FirstFailureReachesTheCaller) {
  OnFreshThread([] {
    // Every index fails: whichever failed first is rethrown, the others dropped.
    EXPECT_THAT([] { RunParallelBatch(64, 4, [](std::size_t i) { throw RAGLibrary::RagException(std::to_string(i)); }); },
                testing::Throws<RAGLibrary::RagException>());
    // Not only the toolkit's own type: the exception keeps its type and text.
    EXPECT_THAT([] {
      RunParallelBatch(10, 4, [](std::size_t i) {
        if (i == 7) throw std::out_of_range("index 7");
      });
    },
                testing::ThrowsMessage<std::out_of_range>(testing::StrEq("index 7")));
  });
}

TEST(ParallelBatch, FailureStopsFurtherWork) {
  OnFreshThread([] {
    std::atomic<int> done{0};
    EXPECT_THROW(RunParallelBatch(1000, 1,
                                  [&](std::size_t i) {
                                    if (i == 3) throw RAGLibrary::RagException("stop");
                                    ++done;
                                  }),
                 RAGLibrary::RagException);
    EXPECT_EQ(done.load(), 3);
  });
}

TEST(ParallelBatch, CriticalSectionIsReleasedAfterAFailure) {
  EXPECT_THROW(Chunk::RunInCriticalSection([] { throw RAGLibrary::RagException("inside"); }),
               RAGLibrary::RagException);
  // Would deadlock if the failure had left the section locked.
  bool ran = false;
  Chunk::RunInCriticalSection([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(ParallelBatch, CollectedGroupsStayWhole) {
  OnFreshThread([] {
    Chunk::GroupCollector<int> groups;
    RunParallelBatch(200, 8, [&](std::size_t i) { groups.Append(std::vector<int>(i % 7 + 1, static_cast<int>(i))); });
    const std::vector<int> result = std::move(groups).Flatten();
    std::map<int, int> sizes;
    int previous = -1;
    for (int value : result) {
      // A new value starts a new group; a group never reappears later.
      if (value != previous) {
        EXPECT_EQ(sizes.count(value), 0u) << "group " << value << " split";
        previous = value;
      }
      ++sizes[value];
    }
    ASSERT_EQ(sizes.size(), 200u);
    for (const auto& [value, size] : sizes) EXPECT_EQ(size, value % 7 + 1);
  });
}

// Every index of a batch of 100 on a team of 4, counted: 0 when each ran once.
int RunBatchOfFour() {
  std::vector<std::atomic<int>> runs(100);
  RunParallelBatch(runs.size(), 4, [&](std::size_t i) { ++runs[i]; });
  for (const std::atomic<int>& count : runs) {
    if (count.load() != 1) return 1;
  }
  return 0;
}

TEST(ParallelBatchAcrossAFork, ChildOfTheThreadThatRanABatchRunsItsOwnTeam) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads when its parent had threads";
  }
  OnFreshThread([] {
    // This thread's pool of team threads exists now; the child has none of
    // its threads. Twice: the parent's next batch makes a new pool.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(RunBatchOfFour(), 0);
      const std::optional<int> child = quillmark_test::RunInForkedChild([] {
        // And the child's own child, after the child's batch.
        if (RunBatchOfFour() != 0) return 1;
        return quillmark_test::RunInForkedChild(&RunBatchOfFour).value_or(2);
      });
      ASSERT_TRUE(child.has_value()) << "the child hung";
      EXPECT_EQ(*child, 0);
    }
  });
}

TEST(ParallelBatchAcrossAFork, TeamSizeOfTheForkingThreadCarriesOver) {
  OnFreshThread([] {
    RunParallelBatch(4, 2, [](std::size_t) {});
    const int team = omp_get_max_threads();
    ASSERT_LE(team, 2);
    const std::optional<int> child = quillmark_test::RunInForkedChild([] { return omp_get_max_threads(); });
    ASSERT_TRUE(child.has_value()) << "the child hung";
    EXPECT_EQ(*child, team);
    EXPECT_EQ(omp_get_max_threads(), team);
  });
}

TEST(ParallelBatchAcrossAFork, ForkWaitsForTheCriticalSectionOrItsChildRefusesIt) {
  // What the child's first entry into the critical section does.
  const auto enter = [] {
    try {
      bool ran = false;
      Chunk::RunInCriticalSection([&] { ran = true; });
      return ran ? 0 : 1;
    } catch (const RAGLibrary::RagException& e) {
      const std::string refusal = "OpenMP's critical section was in use by another thread when this process was forked";
      return std::string(e.what()).rfind(refusal, 0) == 0 ? 2 : 3;
    }
  };
  // Inside the section until the fork returns: past the fork's bound.
  const quillmark_test::ForkUnderHold held = quillmark_test::ForkWhileAThreadHolds(
      [](const std::function<void()>& while_held) { Chunk::RunInCriticalSection(while_held); }, enter);
  EXPECT_TRUE(held.returned_while_held) << "the fork waited for the section";
  ASSERT_TRUE(held.child_code.has_value()) << "the child hung";
  EXPECT_EQ(*held.child_code, 2);
  // A section left before the bound is waited for, and the child enters.
  // The thread stays until the fork has returned, so the child's copy of it
  // is one that was running, as a holder's is.
  std::atomic<bool> in_section{false};
  std::atomic<bool> forked{false};
  std::thread brief([&] {
    Chunk::RunInCriticalSection([&] {
      in_section = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    while (!forked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!in_section) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const pid_t pid = quillmark_test::ForkChild(enter);
  forked = true;
  brief.join();
  const std::optional<int> after_wait = quillmark_test::WaitForForkedChild(pid);
  ASSERT_TRUE(after_wait.has_value()) << "the child hung";
  EXPECT_EQ(*after_wait, 0);
  EXPECT_EQ(enter(), 0);
}

}  // namespace
