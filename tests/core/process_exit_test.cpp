#include "core/process_exit.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/sanitized_build.h"
#include "tests/core/forked_child.h"

namespace {

using RAGLibrary::ProcessExit;
using quillmark_test::RunInForkedChild;

// An exit handler that ends the process with this status: seen only when
// the exit work runs up to it.
constexpr int kExitWorkRan = 77;
void EndExitWork() { _exit(kExitWorkRan); }

enum class ChildWork { kNone, kEnded, kHeld, kWorkerStarting, kWorkerStartGivenBack, kWorkerEnded };

// What a child ends with when it registers that handler (after the library
// loaded, so before the handler's own first place), lets the library's
// handler take the first place, then calls exit(5) with the given work.
int ExitStatusOfChild(ChildWork child_work) {
  return RunInForkedChild([child_work] {
           atexit(&EndExitWork);
           ProcessExit::TakeFirstPlace();
           if (child_work == ChildWork::kEnded) {
             const ProcessExit::Work ended;
           }
           // Never destroyed: the child leaves through exit() while it holds it.
           if (child_work == ChildWork::kHeld) new ProcessExit::Work;
           // A worker on its way to its first line.
           if (child_work == ChildWork::kWorkerStarting) new ProcessExit::WorkerStart;
           if (child_work == ChildWork::kWorkerStartGivenBack) {
             const ProcessExit::WorkerStart failed_start;
           }
           if (child_work == ChildWork::kWorkerEnded) {
             ProcessExit::WorkerStart starting;
             const ProcessExit::Work work(std::move(starting));
           }
           exit(5);
           return 0;
         })
      .value_or(-2);
}

TEST(ProcessExit, EndsWithItsStatusAndNoExitWorkWhileWorkIsHeld) {
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kHeld), 5);
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kWorkerStarting), 5);
}

TEST(ProcessExit, ExitWorkRunsWhenNoWorkIsHeld) {
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kNone), kExitWorkRan);
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kEnded), kExitWorkRan);
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kWorkerStartGivenBack), kExitWorkRan);
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kWorkerEnded), kExitWorkRan);
}

// The signals a thread blocks, from /proc; 0 when it cannot be read.
unsigned long long BlockedSignalsOf(pid_t thread) {
  std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// A thread that takes Work only once the exit went on with none held.
std::atomic<pid_t> late_thread{0};
std::atomic<bool> late_thread_may_go{false};
std::atomic<bool> late_thread_went_on{false};
constexpr int kLateThreadWentOn = 78;

// Runs after the library's handler: lets the late thread go, then ends the
// process as soon as that thread either parked (it blocks every signal) or
// got past its Work.
void LetTheLateThreadGo() {
  late_thread_may_go.store(true);
  for (;;) {
    if (late_thread_went_on.load()) _exit(kLateThreadWentOn);
    if (BlockedSignalsOf(late_thread.load()) != 0) _exit(kExitWorkRan);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(ProcessExit, WorkBegunAfterTheExitWentOnParksItsThread) {
  if (kThreadSanitized) {
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads when its parent had threads";
  }
  EXPECT_EQ(RunInForkedChild([] {
              atexit(&LetTheLateThreadGo);
              std::thread([] {
                late_thread.store(static_cast<pid_t>(gettid()));
                while (!late_thread_may_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const ProcessExit::Work too_late;
                late_thread_went_on.store(true);
                for (;;) pause();
              }).detach();
              while (late_thread.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ProcessExit::TakeFirstPlace();
              exit(5);
              return 0;
            }),
            kExitWorkRan);
}

// A later exit handler, on the thread that runs the exit.
void BeginWorkInExitWork() {
  { const ProcessExit::Work late; }
  _exit(kExitWorkRan);
}

TEST(ProcessExit, TheExitsOwnThreadMayStillBeginWork) {
  EXPECT_EQ(RunInForkedChild([] {
              atexit(&BeginWorkInExitWork);
              ProcessExit::TakeFirstPlace();
              exit(5);
              return 0;
            }),
            kExitWorkRan);
}

TEST(ProcessExit, ForkedChildCountsOnlyTheForkingThreadsWork) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  std::thread worker([&] {
    const ProcessExit::Work work;
    std::unique_lock<std::mutex> lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
  EXPECT_TRUE(ProcessExit::AnyWork());
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kNone), kExitWorkRan);
  {
    // A worker this thread is starting is not in the child either.
    const ProcessExit::WorkerStart starting;
    EXPECT_EQ(ExitStatusOfChild(ChildWork::kNone), kExitWorkRan);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_FALSE(ProcessExit::AnyWork());
}

}  // namespace
