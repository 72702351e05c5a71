#include "core/fork_gate.h"

#include <pthread.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/core/forked_child.h"

namespace {

using quillmark_test::ForkUnderHold;
using quillmark_test::ForkWhileAThreadHolds;
using RAGLibrary::ForkGate;

// A gate of this test's own, with fork handlers as the process's set-up
// installs for its gates.
ForkGate test_library("The test library");

void InstallHandlersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork([] { test_library.HoldForFork(std::chrono::steady_clock::now() + RAGLibrary::kForkWaitBound); },
                   [] { test_library.ReleaseAfterFork(); }, [] { test_library.ResetInForkChild(); });
  });
}

// What a call through the gate does in a child.
enum ChildCode { kCalls = 0, kRefuses = 2, kFailsOtherwise = 3 };

int CallThroughTheGate() {
  try {
    ForkGate::Call call(test_library);
    // Nested calls pass through.
    ForkGate::Call nested(test_library);
    return kCalls;
  } catch (const RAGLibrary::RagException& e) {
    const std::string refusal = "The test library was in use by another thread when this process was forked";
    return std::string(e.what()).rfind(refusal, 0) == 0 ? kRefuses : kFailsOtherwise;
  }
}

void CallWhile(const std::function<void()>& while_held) {
  ForkGate::Call call(test_library);
  while_held();
}

void TakeNothingWhile(const std::function<void()>& while_held) { while_held(); }

TEST(ForkGate, ForkGoesAheadOfALongCallAndOnlyThatChildRefusesTheLibrary) {
  InstallHandlersOnce();
  struct Case {
    const char* name;
    quillmark_test::HoldWhile hold;
    int child_code;
  };
  const Case cases[] = {
      {"call_under_way", &CallWhile, kRefuses},
      {"between_calls", &TakeNothingWhile, kCalls},
      // The refusal is the child's alone: this process goes on calling.
      {"call_under_way_again", &CallWhile, kRefuses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ForkUnderHold fork = ForkWhileAThreadHolds(c.hold, &CallThroughTheGate);
    EXPECT_TRUE(fork.returned_while_held) << "the fork waited for the call";
    ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
    EXPECT_EQ(*fork.child_code, c.child_code);
    EXPECT_EQ(CallThroughTheGate(), kCalls);
  }
}

TEST(ForkGate, ChildOfARefusingChildRefusesToo) {
  InstallHandlersOnce();
  const ForkUnderHold fork = ForkWhileAThreadHolds(&CallWhile, [] {
    // One thread here: the grandchild is forked between calls, yet the
    // library's locks may still be held from the first fork.
    return quillmark_test::RunInForkedChild(&CallThroughTheGate).value_or(-1);
  });
  ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
  EXPECT_EQ(*fork.child_code, kRefuses);
}

}  // namespace
