/*
 * Forks while another thread holds a ProcessLocalSharedMutex as a reader, as a writer or not at
 * all. In the child, and in a grandchild forked from it, it checks whether a writer lock and then
 * a reader lock are both taken, or refused with a message that begins with the mutex's name.
 */
#include "core/process_local_shared_mutex.h"

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/core/forked_child.h"

namespace {

using RAGLibrary::ProcessLocalSharedMutex;

// What the child's first writer and then a reader get.
enum ChildCode { kBothTake = 0, kRefused = 2, kOther = 3 };

// Returns kBothTake when a writer lock and then a reader lock are both taken and given back. It
// returns kRefused when the RagException's message starts with the refusal for a mutex named "The
// test state", and kOther for any other RagException.
int TakeInChild(ProcessLocalSharedMutex& mutex) {
  try {
    { std::unique_lock<ProcessLocalSharedMutex> writer(mutex); }
    { std::shared_lock<ProcessLocalSharedMutex> reader(mutex); }
    return kBothTake;
  } catch (const RAGLibrary::RagException& e) {
    const std::string refusal = "The test state was being changed by another thread when this process was forked";
    return std::string(e.what()).rfind(refusal, 0) == 0 ? kRefused : kOther;
  }
}

TEST(ProcessLocalSharedMutex, ChildTakesALockItsParentsThreadsHeldUnlessAWriterWasInside) {
  struct Case {
    const char* name;
    std::function<void(ProcessLocalSharedMutex&, const std::function<void()>&)> hold;
    int child_code;
  };
  const Case cases[] = {
      {"reader_inside",
       [](ProcessLocalSharedMutex& m, const std::function<void()>& while_held) {
         std::shared_lock<ProcessLocalSharedMutex> reader(m);
         while_held();
       },
       kBothTake},
      {"writer_inside",
       [](ProcessLocalSharedMutex& m, const std::function<void()>& while_held) {
         std::unique_lock<ProcessLocalSharedMutex> writer(m);
         while_held();
       },
       kRefused},
      {"free", [](ProcessLocalSharedMutex&, const std::function<void()>& while_held) { while_held(); }, kBothTake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessLocalSharedMutex mutex("The test state");
    const quillmark_test::ForkUnderHold fork = quillmark_test::ForkWhileAThreadHolds(
        [&](const std::function<void()>& while_held) { c.hold(mutex, while_held); },
        [&] {
          const int code = TakeInChild(mutex);
          // A grandchild forked between this child's own holds takes it too.
          if (code != kBothTake) return code;
          // value_or turns a grandchild that hung into kOther, so a hang fails the case instead of
          // matching kBothTake.
          return quillmark_test::RunInForkedChild([&] { return TakeInChild(mutex); }).value_or(kOther);
        });
    // child_code is nullopt only when the child was still running after the 20 s limit and was
    // killed.
    ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
    EXPECT_EQ(*fork.child_code, c.child_code);
    // This process's lock is its own as ever.
    EXPECT_EQ(TakeInChild(mutex), kBothTake);
  }
}

}  // namespace
