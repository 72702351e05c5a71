#include "core/process_exit.h"

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/core/forked_child.h"

namespace {

using RAGLibrary::ProcessExit;
using quillmark_test::RunInForkedChild;

// An exit handler that ends the process with this status: seen only when
// the exit work runs up to it.
constexpr int kExitWorkRan = 77;
void EndExitWork() { _exit(kExitWorkRan); }

enum class ChildWork { kNone, kEnded, kHeld };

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
           exit(5);
           return 0;
         })
      .value_or(-2);
}

TEST(ProcessExit, EndsWithItsStatusAndNoExitWorkWhileWorkIsHeld) {
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kHeld), 5);
}

TEST(ProcessExit, ExitWorkRunsWhenNoWorkIsHeld) {
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kNone), kExitWorkRan);
  EXPECT_EQ(ExitStatusOfChild(ChildWork::kEnded), kExitWorkRan);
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
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  worker.join();
  EXPECT_FALSE(ProcessExit::AnyWork());
}

}  // namespace
