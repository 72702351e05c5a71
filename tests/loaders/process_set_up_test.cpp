#include "loaders/process_set_up.h"

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_registry.h"
#include "loaders/web/html_readers.h"
#include "tests/core/forked_child.h"
#include "tests/loaders/web/html_reader_test_support.h"

namespace {

using WebLoader::HtmlReaderRegistry;
using WebLoader::HtmlReaders;

HtmlReaderRegistry& Registry() { return HtmlReaderRegistry::Instance(); }

using quillmark_test::ForkUnderHold;
using quillmark_test::HoldWhile;

// What a child forked while a thread held a lock does with a page.
enum ChildCode { kReadsLines = 0, kRefuses = 2, kFailsOtherwise = 3 };

constexpr const char* kRefusal = "The HTML readers were in use by another thread when this process was forked";

int ReadOnePage(const std::string& page) {
  try {
    const std::optional<std::vector<std::string>> lines = HtmlReaders::Shared().BodyTextLines(page);
    return lines && !lines->empty() ? kReadsLines : kFailsOtherwise;
  } catch (const RAGLibrary::RagException& e) {
    return std::string(e.what()).rfind(kRefusal, 0) == 0 ? kRefuses : kFailsOtherwise;
  }
}

bool Running(pid_t pid) {
  const char state = quillmark_test::ProcessState(pid);
  return state != 0 && state != 'Z';
}

TEST(ProcessSetUp, ForkGoesAheadOfALockHeldPastItsBoundAndTheChildActsOnWhatItGuards) {
  struct Case {
    const char* name;
    HoldWhile hold;
    int child_code;
  };
  const Case cases[] = {
      // A reader's start: the child starts readers of its own.
      {"start_lock",
       [](const std::function<void()>& while_held) {
         HtmlReaderRegistry::StartHold start(Registry());
         while_held();
       },
       kReadsLines},
      // The readers' list: the child cannot trust it and refuses pages.
      {"registry_lock",
       [](const std::function<void()>& while_held) {
         std::lock_guard<std::timed_mutex> lock(Registry().mutex());
         while_held();
       },
       kRefuses},
      // The budget: the child's starts anew.
      {"budget_lock",
       [](const std::function<void()>& while_held) {
         std::lock_guard<std::mutex> lock(Registry().budget().mutex());
         while_held();
       },
       kReadsLines},
  };
  const std::string page = quillmark_test::Fixture("simple.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader of this process's, idle at the fork.
    ASSERT_EQ(ReadOnePage(page), kReadsLines);
    std::vector<pid_t> readers;
    for (pid_t child : quillmark_test::ChildrenOf(getpid())) {
      if (Running(child)) readers.push_back(child);
    }
    ASSERT_FALSE(readers.empty());

    const ForkUnderHold fork = quillmark_test::ForkWhileAThreadHolds(c.hold, [&] { return ReadOnePage(page); });
    EXPECT_TRUE(fork.returned_while_held) << "the fork waited for the lock";
    ASSERT_TRUE(fork.child_code.has_value()) << "the child hung";
    EXPECT_EQ(*fork.child_code, c.child_code);

    // The child left this process's readers alone: the idle one takes the
    // next page.
    EXPECT_EQ(ReadOnePage(page), kReadsLines);
    for (pid_t reader : readers) EXPECT_TRUE(Running(reader)) << "reader " << reader;
  }
}

}  // namespace
