#include "platform/bounded_child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace {

using platform::ChildLimits;
using platform::ChildOutcome;
using platform::RunBoundedChild;
using End = ChildOutcome::End;

ChildLimits Generous() { return {10, std::nullopt, std::chrono::seconds(60), 64 << 20}; }

ChildOutcome Shell(const std::string& script, std::string_view input = {}, ChildLimits limits = Generous()) {
  return RunBoundedChild("/bin/sh", {"/bin/sh", "-c", script}, input, limits);
}

std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// No child of this process is left, reaped or not.
void ExpectNoChildren() {
  int status = 0;
  errno = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG | __WALL), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(BoundedChildProcess, EndsAsTheChildEnds) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    ChildLimits limits;
    End end;
    int code;
    std::string output;
  };
  ChildLimits one_cpu_second = Generous();
  one_cpu_second.cpu_seconds = 1;
  ChildLimits short_deadline = Generous();
  short_deadline.deadline = std::chrono::milliseconds(300);
  ChildLimits small_output = Generous();
  small_output.max_output_bytes = 1000;
  const std::string big_input(8 << 20, 'x');  // far more than a socket buffer holds
  const Case cases[] = {
      {"echoes_its_input", "cat", "page", Generous(), End::kExited, 0, "page"},
      {"exit_status", "echo out; exit 7", "", Generous(), End::kExited, 7, "out\n"},
      {"empty_input_reads_end", "wc -c", "", Generous(), End::kExited, 0, "0\n"},
      {"large_input_both_ways", "cat", big_input, Generous(), End::kExited, 0, big_input},
      {"stops_reading_early", "exit 3", big_input, Generous(), End::kExited, 3, ""},
      {"signal", "kill -SEGV $$", "", Generous(), End::kSignaled, SIGSEGV, ""},
      {"cpu_limit", "while :; do :; done", "", one_cpu_second, End::kSignaled, SIGXCPU, ""},
      {"deadline", "exec sleep 100", "", short_deadline, End::kDeadline, 0, ""},
      // Its output closed, the child still runs: the deadline ends it.
      {"deadline_after_output", "exec >&-; exec sleep 100", "", short_deadline, End::kDeadline, 0, ""},
      {"output_limit", "while :; do echo yes; done", "", small_output, End::kOutputLimit, 0, ""},
      {"stderr_discarded", "echo hidden >&2; echo shown", "", Generous(), End::kExited, 0, "shown\n"},
      // The host ignores SIGPIPE here: the child ignores and blocks nothing.
      {"default_dispositions", "exec grep -E 'SigBlk|SigIgn' /proc/self/status", "", Generous(), End::kExited, 0,
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
  };
  const std::size_t descriptors = OpenDescriptors();
  signal(SIGPIPE, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = Shell(c.script, c.input, c.limits);
    EXPECT_EQ(outcome.end, c.end);
    if (c.end == End::kExited || c.end == End::kSignaled) {
      EXPECT_EQ(outcome.code, c.code);
      EXPECT_EQ(outcome.output.size(), c.output.size());
      EXPECT_TRUE(outcome.output == c.output);
    }
    ExpectNoChildren();
  }
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(BoundedChildProcess, ChildGetsOnlyItsLimitsAndStreams) {
  ChildLimits limits = Generous();
  limits.cpu_seconds = 5;
  limits.address_space_bytes = std::uint64_t{1} << 30;
  // The descriptors it holds (ls opens one more to read the folder) and its limits.
  ChildOutcome outcome = Shell("ls /proc/self/fd | wc -l; ulimit -t; ulimit -v; ulimit -c", "", limits);
  ASSERT_EQ(outcome.end, End::kExited);
  EXPECT_EQ(outcome.output, "4\n5\n1048576\n0\n");
}

TEST(BoundedChildProcess, HostThatReapsItsChildrenTakesOnlyTheStatus) {
  // A host that ignores SIGCHLD (children reaped by the kernel) or reaps
  // every child from its own handler takes the status, and nothing else:
  // the output is whole, the deadline still kills, nothing is left behind.
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction reaper {};
  reaper.sa_handler = [](int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
  };
  ChildLimits short_deadline = Generous();
  short_deadline.deadline = std::chrono::milliseconds(300);
  for (const struct sigaction* host : {&ignore, &reaper}) {
    ASSERT_EQ(sigaction(SIGCHLD, host, &previous), 0);
    ChildOutcome outcome = Shell("cat; exit 5", "whole");
    EXPECT_TRUE(outcome.end == End::kReapedElsewhere || (outcome.end == End::kExited && outcome.code == 5));
    EXPECT_EQ(outcome.output, "whole");
    EXPECT_EQ(Shell("exec sleep 100", "", short_deadline).end, End::kDeadline);
    sigaction(SIGCHLD, &previous, nullptr);
    ExpectNoChildren();
  }
}

TEST(BoundedChildProcess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&outputs, i] {
      for (int round = 0; round < 20; ++round) outputs[i] += Shell("cat", std::to_string(i)).output;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], std::string(20, static_cast<char>('0' + i)));
  }
  ExpectNoChildren();
}

TEST(BoundedChildProcess, OneChildAnswersOneExchangeAfterAnother) {
  platform::BoundedChild child("/bin/cat", {"/bin/cat"}, {});
  const auto deadline = platform::BoundedChild::Clock::now() + std::chrono::seconds(60);
  for (const std::string& question : std::vector<std::string>{"first", std::string(1 << 20, 'x'), "third"}) {
    std::string answer;
    auto whole = [&](std::string_view so_far) { return so_far.size() == question.size(); };
    EXPECT_EQ(child.Exchange(question, false, deadline, 2 << 20, whole, answer), platform::BoundedChild::Reply::kComplete);
    EXPECT_TRUE(answer == question);
  }
  std::string rest;
  EXPECT_EQ(child.Exchange("", true, deadline, 1, [](std::string_view) { return false; }, rest),
            platform::BoundedChild::Reply::kClosed);
  std::optional<ChildOutcome> outcome = child.WaitUntil(deadline);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, End::kExited);
  EXPECT_EQ(outcome->code, 0);
}

TEST(BoundedChildProcess, ProgramThatCannotStartThrows) {
  const std::size_t descriptors = OpenDescriptors();
  try {
    RunBoundedChild("/nonexistent/reader", {"/nonexistent/reader"}, "", Generous());
    FAIL() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_STREQ(e.what(), "Cannot start /nonexistent/reader: No such file or directory");
  }
  ExpectNoChildren();
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
