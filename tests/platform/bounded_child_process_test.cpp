#include "platform/bounded_child_process.h"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/platform/process_of_its_own.h"
#include "tests/platform/system_call_denial.h"

namespace {

using namespace std::chrono_literals;
using platform::BoundedChild;
using platform::ChildOutcome;
using quillmark_test::SystemCallDenial;
using Clock = BoundedChild::Clock;
using End = ChildOutcome::End;
using Reply = BoundedChild::Reply;
using When = SystemCallDenial::When;

// Far past anything a test waits for: reaching it is a failure of its own.
constexpr auto kLongWait = 60s;
// The bound on a deadline being kept: generous, so that a loaded machine
// does not fail a test, and far below the waits a missed deadline means.
constexpr double kDeadlineSlackSeconds = 20;

double SecondsSince(Clock::time_point then) {
  return std::chrono::duration<double>(Clock::now() - then).count();
}

// What a child wrote, to its output and its standard error, and how it ended.
struct ShellRun {
  Reply reply;
  std::string output;
  std::optional<ChildOutcome> outcome;
  std::string errors;
};

// Runs /bin/sh -c script: sends input (ending the input first when there is
// none), collects the output until the child closes it, then takes how it
// ended. At the deadline, or when it runs on after closing its output until
// the deadline, it is killed first.
ShellRun Shell(const std::string& script, std::string_view input = {}, Clock::duration time = kLongWait) {
  const auto deadline = Clock::now() + time;
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", script});
  if (input.empty()) child.EndInput();
  ShellRun run;
  run.reply = child.Exchange(input, deadline, [&run](std::string_view chunk) {
    run.output.append(chunk);
    return false;
  });
  run.outcome = child.WaitUntil(deadline);
  if (!run.outcome) {
    child.Kill();
    run.outcome = child.WaitUntil(Clock::now() + kLongWait);
  }
  run.errors = child.StartupErrors();
  return run;
}

std::string Describe(const std::optional<ChildOutcome>& outcome) {
  if (!outcome) return "running";
  switch (outcome->end) {
    case End::kExited:
      return "exited " + std::to_string(outcome->code);
    case End::kSignaled:
      return "signaled " + std::to_string(outcome->code);
    case End::kReapedElsewhere:
      return "reaped elsewhere";
  }
  return "?";
}

int OpenDescriptors() {
  int count = 0;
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

// The child's descriptors: its standard streams and the one the shell reads
// the folder through.
constexpr const char* kListDescriptors = "cd /proc/self/fd && echo *";
constexpr const char* kOnlyStandardStreams = "0 1 2 3\n";

int DescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// Descriptors the host leaves inheritable (no close-on-exec): a pipe at the
// lowest free numbers and a copy at highest, by default just below
// RLIMIT_NOFILE's soft limit, the last one a child may have to close.
class InheritableDescriptors {
 public:
  explicit InheritableDescriptors(int highest = DescriptorLimit() - 1) {
    if (pipe(pipe_) != 0) throw std::runtime_error("pipe");
    highest_ = dup2(pipe_[0], highest);
    if (highest_ < 0) throw std::runtime_error("dup2");
  }
  // The numbers, for a child to look for.
  std::string Numbers() const {
    return std::to_string(pipe_[0]) + " " + std::to_string(pipe_[1]) + " " + std::to_string(highest_);
  }
  ~InheritableDescriptors() {
    close(pipe_[0]);
    close(pipe_[1]);
    close(highest_);
  }
  static constexpr int kCount = 3;

 private:
  int pipe_[2];
  int highest_;
};

// Every test leaves no child and no descriptor behind.
class BoundedChildTest : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = OpenDescriptors(); }
  void TearDown() override {
    ExpectNoChildren();
    EXPECT_EQ(OpenDescriptors(), descriptors_);
  }
  int descriptors_ = 0;
};

TEST_F(BoundedChildTest, EndsAsItsProgramEnds) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    Clock::duration time;
    Reply reply;
    std::string output;
    std::string outcome;
    std::string errors = "";
  };
  const std::string big(8 << 20, 'x');  // far more than a socket buffer holds
  std::string yes_errors;
  while (yes_errors.size() < 4096) yes_errors += "error\n";
  yes_errors.resize(4096);
  const Case cases[] = {
      {"exit_status", "echo out; exit 7", "", kLongWait, Reply::kClosed, "out\n", "exited 7"},
      {"reads_its_input", "head -c 4; echo", "page", kLongWait, Reply::kClosed, "page\n", "exited 0"},
      {"empty_input_reads_end", "wc -c", "", kLongWait, Reply::kClosed, "0\n", "exited 0"},
      {"large_both_ways", "head -c 8388608", big, kLongWait, Reply::kClosed, big, "exited 0"},
      // SIGPIPE keeps its default here: sending to it must not end us.
      {"stops_reading", "exit 3", big, kLongWait, Reply::kClosed, "", "exited 3"},
      {"signal", "kill -SEGV $$", "", kLongWait, Reply::kClosed, "", "signaled 11"},
      // Standard error is kept apart, its first 4 KiB for StartupErrors.
      {"stderr_apart", "echo apart >&2; echo shown", "", kLongWait, Reply::kClosed, "shown\n", "exited 0", "apart"},
      {"loader_failure", "echo 'error while loading shared libraries: x' >&2; exit 127", "", kLongWait,
       Reply::kClosed, "", "exited 127", "error while loading shared libraries: x"},
      {"trailing_line_ends_trimmed", "printf 'first\\r\\nsecond\\r\\n\\n' >&2", "", kLongWait, Reply::kClosed, "",
       "exited 0", "first\r\nsecond"},
      // Past what the pipe holds, writing fails rather than waits.
      {"stderr_never_blocks", "yes error | head -c 1048576 >&2; echo shown", "", kLongWait, Reply::kClosed,
       "shown\n", "exited 0", yes_errors},
      // The host ignores SIGHUP and blocks SIGUSR2 meanwhile.
      {"default_dispositions", "exec grep -E 'SigBlk|SigIgn' /proc/self/status", "", kLongWait, Reply::kClosed,
       "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", "exited 0"},
      {"descriptors_and_no_core", std::string(kListDescriptors) + "; ulimit -c", "", kLongWait, Reply::kClosed,
       std::string(kOnlyStandardStreams) + "0\n", "exited 0"},
      {"deadline", "exec sleep 100", "", 300ms, Reply::kDeadline, "", "signaled 9"},
      // Its output closed, the child runs on until it is killed.
      {"runs_on_after_closing", "exec <&- >&-; exec sleep 100", "", 300ms, Reply::kClosed, "", "signaled 9"},
  };
  InheritableDescriptors inheritable;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ShellRun run = Shell(c.script, c.input, c.time);
    EXPECT_EQ(run.reply, c.reply);
    EXPECT_EQ(run.output.size(), c.output.size());
    EXPECT_TRUE(run.output == c.output) << run.output.substr(0, 200);
    EXPECT_EQ(Describe(run.outcome), c.outcome);
    EXPECT_EQ(run.errors.size(), c.errors.size());
    EXPECT_TRUE(run.errors == c.errors) << run.errors.substr(0, 200);
    ExpectNoChildren();
  }
  pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  sigaction(SIGHUP, &previous, nullptr);
}

TEST_F(BoundedChildTest, DeadlinesAreKept) {
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", "exec sleep 100"});
  auto deadline = Clock::now() + 200ms;
  EXPECT_EQ(child.Exchange("", deadline, [](std::string_view) { return false; }), Reply::kDeadline);
  EXPECT_GE(SecondsSince(deadline), 0);
  deadline = Clock::now() + 200ms;
  EXPECT_EQ(Describe(child.WaitUntil(deadline)), "running");
  EXPECT_GE(SecondsSince(deadline), 0);
  EXPECT_LT(SecondsSince(deadline), kDeadlineSlackSeconds);
  child.Kill();
  EXPECT_EQ(Describe(child.WaitUntil(Clock::now() + kLongWait)), "signaled 9");
  // Known once taken: asked again, the same.
  EXPECT_EQ(Describe(child.WaitUntil(Clock::now())), "signaled 9");
}

TEST_F(BoundedChildTest, ReplyWaitingAtTheDeadlineIsTaken) {
  // A host that comes back after its deadline (it was stopped) finds the
  // whole reply waiting: it is taken, not the deadline.
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", "printf answer; echo written >&2; exec sleep 100"});
  const auto hang = Clock::now() + kLongWait;
  while (child.StartupErrors() != "written" && Clock::now() < hang) std::this_thread::sleep_for(1ms);
  std::string answer;
  const Reply reply = child.Exchange("", Clock::now() - 1s, [&](std::string_view chunk) {
    answer.append(chunk);
    return answer == "answer";
  });
  EXPECT_EQ(reply, Reply::kComplete);
  EXPECT_EQ(answer, "answer");
  // Nothing more is waiting: the deadline, at once.
  EXPECT_EQ(child.Exchange("", Clock::now() - 1s, [](std::string_view) { return true; }), Reply::kDeadline);
}

TEST_F(BoundedChildTest, HostThatReapsItsChildrenTakesOnlyTheStatus) {
  // A host that ignores SIGCHLD (children reaped by the kernel) or reaps
  // every child from its own handler takes the status, and nothing else:
  // the output is whole, kill and wait still work, nothing is left behind.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction reaper {};
  reaper.sa_handler = [](int) {
    const int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
  };
  for (const struct sigaction* host : {&ignore, &reaper}) {
    SCOPED_TRACE(host == &ignore ? "ignored" : "reaper");
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGCHLD, host, &previous), 0);
    const ShellRun answered = Shell("head -c 5; exit 5", "whole");
    EXPECT_EQ(answered.output, "whole");
    EXPECT_TRUE(answered.outcome && (answered.outcome->end == End::kReapedElsewhere ||
                                     Describe(answered.outcome) == "exited 5"))
        << Describe(answered.outcome);
    const ShellRun killed = Shell("exec sleep 100", "", 300ms);
    EXPECT_EQ(killed.reply, Reply::kDeadline);
    EXPECT_TRUE(killed.outcome &&
                (killed.outcome->end == End::kReapedElsewhere || Describe(killed.outcome) == "signaled 9"))
        << Describe(killed.outcome);
    sigaction(SIGCHLD, &previous, nullptr);
    ExpectNoChildren();
  }
}

TEST_F(BoundedChildTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&outputs, i] {
      for (int round = 0; round < 20; ++round) outputs[i] += Shell("head -c 1", std::to_string(i)).output;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i], std::string(20, static_cast<char>('0' + i)));
  }
}

TEST_F(BoundedChildTest, OneChildAnswersOneExchangeAfterAnother) {
  BoundedChild child("/bin/cat", {"/bin/cat"});
  const auto deadline = Clock::now() + kLongWait;
  for (const std::string& question : {std::string("first"), std::string(1 << 20, 'x'), std::string("third")}) {
    std::string answer;
    std::size_t chunks = 0;
    const Reply reply = child.Exchange(question, deadline, [&](std::string_view chunk) {
      ++chunks;
      answer.append(chunk);
      return answer.size() == question.size();
    });
    EXPECT_EQ(reply, Reply::kComplete);
    EXPECT_TRUE(answer == question);
    EXPECT_GE(chunks, question.size() > 1000 ? 2u : 1u);  // passed on as it comes
  }
  child.EndInput();
  EXPECT_EQ(child.Exchange("", deadline, [](std::string_view) { return false; }), Reply::kClosed);
  EXPECT_EQ(Describe(child.WaitUntil(deadline)), "exited 0");
}

TEST_F(BoundedChildTest, ExceptionFromConsumePassesThrough) {
  BoundedChild child("/bin/cat", {"/bin/cat"});
  try {
    child.Exchange("question", Clock::now() + kLongWait,
                   [](std::string_view) -> bool { throw std::out_of_range("not an answer"); });
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "not an answer");
  }
}

TEST_F(BoundedChildTest, ProgramThatCannotStartThrows) {
  try {
    BoundedChild child("/nonexistent/reader", {"/nonexistent/reader"});
    FAIL() << "no exception";
  } catch (const RAGLibrary::RagException& e) {
    EXPECT_STREQ(e.what(), "Cannot start /nonexistent/reader: No such file or directory");
  }
}

TEST_F(BoundedChildTest, AbandonedInAForkedProcessLeavesTheChildToItsParent) {
  std::optional<BoundedChild> child(std::in_place, "/bin/cat", std::vector<std::string>{"/bin/cat"});
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    // As from a pthread_atfork child handler: nothing here may reach the
    // parent's child, and the descriptors are closed.
    child->Abandon();
    child->EndInput();
    child->Kill();
    const bool inert = child->WaitUntil(Clock::now() + 1s) == std::nullopt &&
                       child->Exchange("not for the parent's child", Clock::now() + 1s,
                                       [](std::string_view) { return true; }) == Reply::kClosed;
    child.reset();
    _exit(inert && OpenDescriptors() == descriptors_ ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string answer;
  EXPECT_EQ(child->Exchange("ping", Clock::now() + kLongWait,
                            [&](std::string_view chunk) {
                              answer.append(chunk);
                              return answer.size() >= 4;
                            }),
            Reply::kComplete);
  EXPECT_EQ(answer, "ping");
  child->EndInput();
  EXPECT_EQ(Describe(child->WaitUntil(Clock::now() + kLongWait)), "exited 0");
}

// Starts /bin/sh -c "echo $$; exec cat" and returns its pid, read from it.
pid_t StartCat(BoundedChild& child) {
  std::string output;
  child.Exchange("", Clock::now() + kLongWait, [&](std::string_view chunk) {
    output.append(chunk);
    return output.find('\n') != std::string::npos;
  });
  return std::stoi(output);
}

constexpr const char* kCatWithItsPid = "echo $$; exec cat";

// The child answers a question: it still runs, and is not stopped.
void ExpectAnswers(BoundedChild& child) {
  std::string answer;
  EXPECT_EQ(child.Exchange("ping", Clock::now() + 10s,
                           [&](std::string_view chunk) {
                             answer.append(chunk);
                             return answer.size() >= 4;
                           }),
            Reply::kComplete);
  EXPECT_EQ(answer, "ping");
}

std::string AutogroupOf(const std::string& pid) {
  std::string group;
  std::getline(std::ifstream("/proc/" + pid + "/autogroup"), group);
  return group;
}

TEST_F(BoundedChildTest, RunsInAProcessGroupOfItsOwnInTheHostsSession) {
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", kCatWithItsPid});
  const pid_t pid = StartCat(child);
  // The leader of a new process group, out of reach of the signals sent to
  // the host's, in the host's session: where the scheduler shares the CPU
  // out by session, the child shares the host's share.
  EXPECT_EQ(getpgid(pid), pid);
  EXPECT_NE(getpgid(pid), getpgrp());
  EXPECT_EQ(getsid(pid), getsid(0));
  EXPECT_EQ(AutogroupOf(std::to_string(pid)), AutogroupOf("self"));
  ExpectAnswers(child);
  child.EndInput();
  EXPECT_EQ(Describe(child.WaitUntil(Clock::now() + kLongWait)), "exited 0");
}

// --- Under a seccomp profile that denies a newer call -----------------------
//
// A seccomp filter stays with a process for good: each of these runs in a
// death test's process of its own, whose failures are reported here.

struct DeniedCall {
  const char* name;
  SystemCallDenial denial;
  bool host_ignores_sigchld;
};

void PrintTo(const DeniedCall& denied, std::ostream* out) { *out << denied.name; }

std::string DeniedCallName(const ::testing::TestParamInfo<DeniedCall>& info) { return info.param.name; }

// The descriptors a BoundedChild holds while its child runs.
int HeldDescriptors() {
  const int before = OpenDescriptors();
  BoundedChild child("/bin/cat", {"/bin/cat"});
  return OpenDescriptors() - before;
}

// Start, answer, descriptors, kill, deadlines and destruction, with the call denied.
void ExpectEverythingWorks(const DeniedCall& denied) {
  const int held_with_every_call = HeldDescriptors();
  quillmark_test::DenySystemCall(denied.denial);
  const bool drops_pidfd = denied.denial.number == SYS_clone || denied.denial.number == SYS_waitid;
  if (denied.host_ignores_sigchld) signal(SIGCHLD, SIG_IGN);
  auto expect_ended = [&](const std::optional<ChildOutcome>& outcome, const std::string& ended) {
    EXPECT_EQ(Describe(outcome), denied.host_ignores_sigchld ? "reaped elsewhere" : ended);
  };
  const int descriptors = OpenDescriptors();
  {
    InheritableDescriptors inheritable;
    BoundedChild child("/bin/sh", {"/bin/sh", "-c", std::string("head -c 4; echo; ") + kListDescriptors});
    // Without a pidfd to wait on, the object holds its socket and its
    // child's standard error only.
    EXPECT_EQ(OpenDescriptors() - descriptors - InheritableDescriptors::kCount,
              drops_pidfd ? 2 : held_with_every_call);
    const auto deadline = Clock::now() + kLongWait;
    std::string output;
    EXPECT_EQ(child.Exchange("ping", deadline,
                             [&](std::string_view chunk) {
                               output.append(chunk);
                               return false;
                             }),
              Reply::kClosed);
    EXPECT_EQ(output, std::string("ping\n") + kOnlyStandardStreams);
    expect_ended(child.WaitUntil(deadline), "exited 0");
  }
  {
    BoundedChild child("/bin/sh", {"/bin/sh", "-c", "exec sleep 100"});
    const auto deadline = Clock::now() + 300ms;
    EXPECT_EQ(child.Exchange("", deadline, [](std::string_view) { return false; }), Reply::kDeadline);
    EXPECT_EQ(Describe(child.WaitUntil(deadline)), "running");
    EXPECT_LT(SecondsSince(deadline), kDeadlineSlackSeconds);
    child.Kill();
    expect_ended(child.WaitUntil(Clock::now() + kLongWait), "signaled 9");
  }
  {
    std::optional<BoundedChild> child(std::in_place, "/bin/sh",
                                      std::vector<std::string>{"/bin/sh", "-c", "exec sleep 100"});
    const auto destroyed = Clock::now();
    child.reset();  // kills it and waits
    EXPECT_LT(SecondsSince(destroyed), kDeadlineSlackSeconds);
  }
  ExpectNoChildren();
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

class BoundedChildUnderDenial : public ::testing::TestWithParam<DeniedCall> {
 protected:
  void SetUp() override {
    if (!quillmark_test::kCanDenySystemCalls) GTEST_SKIP() << "system calls are denied on x86_64 only";
    // A fresh process for the filter, not a fork of this one and its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_P(BoundedChildUnderDenial, StartsAnswersKillsAndWaits) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectEverythingWorks(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalls, BoundedChildUnderDenial,
    ::testing::Values(
        // Before Linux 5.9: descriptors are closed one by one.
        DeniedCall{"close_range", {SYS_close_range, ENOSYS}, false},
        // A seccomp profile that does not know the flag: started again without it.
        DeniedCall{"clone_with_pidfd", {SYS_clone, EINVAL, When::kFirstArgumentHasFlags, CLONE_PIDFD}, false},
        // Before Linux 5.4: waited for by pid.
        DeniedCall{"waitid_on_pidfd", {SYS_waitid, EINVAL, When::kFirstArgumentIs, P_PIDFD}, false},
        // Before Linux 5.1: signalled by pid while it is certainly ours.
        DeniedCall{"pidfd_send_signal", {SYS_pidfd_send_signal, EPERM}, false},
        DeniedCall{"pidfd_send_signal_host_reaps", {SYS_pidfd_send_signal, EPERM}, true}),
    DeniedCallName);

// Without pidfd_send_signal, a pid the host has reaped may name any
// process by now: it is never signalled.
void ExpectReapedPidNeverSignalled() {
  quillmark_test::DenySystemCall({SYS_pidfd_send_signal, EPERM});
  signal(SIGCHLD, SIG_IGN);
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", "echo $$"});
  std::string output;
  child.Exchange("", Clock::now() + kLongWait, [&](std::string_view chunk) {
    output.append(chunk);
    return false;
  });
  const pid_t pid = std::stoi(output);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    std::this_thread::sleep_for(1ms);  // until the kernel has reaped it
  }
  // From here on, signalling that pid ends this process.
  quillmark_test::DenySystemCall({SYS_kill, quillmark_test::kEndTheProcess, When::kFirstArgumentIs,
                                  static_cast<std::uint32_t>(pid)});
  child.Kill();
  EXPECT_EQ(Describe(child.WaitUntil(Clock::now() + kLongWait)), "reaped elsewhere");
  child.Kill();
}

// Destroys a child whose pid the test made deadly to signal: the destructor
// returns within its deadline, closes what it held and leaves the process
// running, which the test then ends itself with tgkill (never denied).
void ExpectDestroyedLeavingItRunning(std::optional<BoundedChild>& child, pid_t pid, int descriptors) {
  const auto destroyed = Clock::now();
  child.reset();
  EXPECT_LT(SecondsSince(destroyed), kDeadlineSlackSeconds);
  EXPECT_EQ(OpenDescriptors(), descriptors);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "it should still run";
  syscall(SYS_tgkill, pid, pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ExpectNoChildren();
}

// Signalled by pid, a child that has hung up its socket has ended or is
// ending: its pid is never signalled again. This one closes its socket and
// runs on: Kill() leaves it running, and the destructor leaves it after
// its few seconds.
void ExpectHungUpChildNeverSignalledByPid(const SystemCallDenial& pid_mode) {
  quillmark_test::DenySystemCall(pid_mode);
  const int descriptors = OpenDescriptors();
  std::optional<BoundedChild> child(
      std::in_place, "/bin/sh", std::vector<std::string>{"/bin/sh", "-c", "echo $$; exec <&- >&-; exec sleep 100"});
  std::string output;
  EXPECT_EQ(child->Exchange("", Clock::now() + kLongWait,
                            [&](std::string_view chunk) {
                              output.append(chunk);
                              return false;
                            }),
            Reply::kClosed);
  const pid_t pid = std::stoi(output);
  // From here on, signalling that pid ends this process.
  quillmark_test::DenySystemCall({SYS_kill, quillmark_test::kEndTheProcess, When::kFirstArgumentIs,
                                  static_cast<std::uint32_t>(pid)});
  child->Kill();
  EXPECT_EQ(Describe(child->WaitUntil(Clock::now() + 200ms)), "running");
  child->Kill();
  ExpectDestroyedLeavingItRunning(child, pid, descriptors);
}

// A child that cannot be killed (here: every way to signal it denied) is
// left to run: the destructor does not wait for it without end.
void ExpectUnkillableChildLeftBehind() {
  quillmark_test::DenySystemCall({SYS_pidfd_send_signal, EPERM});
  quillmark_test::DenySystemCall({SYS_kill, EPERM});
  const int descriptors = OpenDescriptors();
  std::optional<BoundedChild> child(std::in_place, "/bin/sh",
                                    std::vector<std::string>{"/bin/sh", "-c", "echo $$; exec sleep 100"});
  std::string output;
  child->Exchange("", Clock::now() + kLongWait, [&](std::string_view chunk) {
    output.append(chunk);
    return output.find('\n') != std::string::npos;
  });
  const pid_t pid = std::stoi(output);
  ExpectDestroyedLeavingItRunning(child, pid, descriptors);
}

// Tests whose every check runs in a death test's process of its own.
class InAProcessOfItsOwn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmark_test::kCanDenySystemCalls) GTEST_SKIP() << "system calls are denied on x86_64 only";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

class BoundedChildSignalling : public InAProcessOfItsOwn {};

// A terminal sends Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), Ctrl-Z (SIGTSTP)
// and a hang-up (SIGHUP) to its foreground process group: the host's,
// which ignores them here.
void ExpectTerminalSignalsMissTheChild() {
  // A group of its own, so that the test runner gets none of them.
  ASSERT_EQ(setpgid(0, 0), 0);
  ASSERT_EQ(getpgrp(), getpid());
  for (const int terminal : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) {
    SCOPED_TRACE(terminal);
    signal(terminal, SIG_IGN);
    BoundedChild child("/bin/sh", {"/bin/sh", "-c", kCatWithItsPid});
    StartCat(child);
    ASSERT_EQ(killpg(getpgrp(), terminal), 0);
    ExpectAnswers(child);
    child.EndInput();
    EXPECT_EQ(Describe(child.WaitUntil(Clock::now() + kLongWait)), "exited 0");
  }
}

TEST_F(BoundedChildSignalling, TerminalSignalsMissTheChild) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectTerminalSignalsMissTheChild());
}

TEST_F(BoundedChildSignalling, PidReapedByTheHostIsNeverSignalled) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectReapedPidNeverSignalled());
}

TEST_F(BoundedChildSignalling, HungUpChildIsNeverSignalledByPid) {
  const DeniedCall pid_modes[] = {
      {"pidfd_send_signal", {SYS_pidfd_send_signal, EPERM}, false},
      {"waitid_on_pidfd", {SYS_waitid, EINVAL, When::kFirstArgumentIs, P_PIDFD}, false},
      {"clone_with_pidfd", {SYS_clone, EINVAL, When::kFirstArgumentHasFlags, CLONE_PIDFD}, false},
  };
  for (const DeniedCall& pid_mode : pid_modes) {
    SCOPED_TRACE(pid_mode.name);
    EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectHungUpChildNeverSignalledByPid(pid_mode.denial));
  }
}

TEST_F(BoundedChildSignalling, ChildThatCannotBeKilledIsLeftBehind) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectUnkillableChildLeftBehind());
}

}  // namespace

namespace {

// --- Without close_range, at the largest descriptor limit -------------------

// Raises RLIMIT_NOFILE as far as this process may: to fs.nr_open where it
// may raise its hard limit (as root), else to its hard limit. Returns the
// soft limit then.
int RaiseDescriptorLimitAllTheWay() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t most = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> most;
  const rlimit raised{most, most};
  if (most <= limit.rlim_max || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return DescriptorLimit();
}

// No process of this test holds a descriptor above this number, and a
// limit far above it shows the cost of closing every possible one.
constexpr int kFewDescriptors = 1024;

// Whether RaiseDescriptorLimitAllTheWay gets far above kFewDescriptors.
bool MayOpenManyDescriptors() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max > 4 * kFewDescriptors) return true;
  // Past the hard limit only with CAP_SYS_RESOURCE, up to fs.nr_open.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      rlim_t most = 0;
      std::ifstream("/proc/sys/fs/nr_open") >> most;
      return (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_RESOURCE & 1) != 0 && most > 4 * kFewDescriptors;
    }
  }
  return false;
}

class BoundedChildWithoutCloseRange : public InAProcessOfItsOwn {
 protected:
  void SetUp() override {
    InAProcessOfItsOwn::SetUp();
    if (!MayOpenManyDescriptors()) {
      GTEST_SKIP() << "the descriptor limit cannot be raised far above " << kFewDescriptors;
    }
  }
};

// Runs /bin/sh -c script and returns its output once it has ended with 0.
std::string OutputOf(const std::string& script) {
  BoundedChild child("/bin/sh", {"/bin/sh", "-c", script});
  child.EndInput();
  std::string output;
  const auto deadline = Clock::now() + kLongWait;
  EXPECT_EQ(child.Exchange("", deadline,
                           [&](std::string_view chunk) {
                             output.append(chunk);
                             return false;
                           }),
            Reply::kClosed);
  EXPECT_EQ(Describe(child.WaitUntil(deadline)), "exited 0");
  return output;
}

void ExpectNoDescriptorInheritedAtTheLargestLimit() {
  const int limit = RaiseDescriptorLimitAllTheWay();
  EXPECT_GT(limit, 4 * kFewDescriptors);
  quillmark_test::DenySystemCall({SYS_close_range, ENOSYS});
  InheritableDescriptors inheritable(limit - 1);
  EXPECT_EQ(OutputOf(kListDescriptors), kOnlyStandardStreams);
}

// Closing a number far above every open descriptor ends the process, the
// child included (it inherits the filter): a child that closes every
// number below the limit never starts its program.
void ExpectOnlyOpenDescriptorsClosed() {
  EXPECT_GT(RaiseDescriptorLimitAllTheWay(), 4 * kFewDescriptors);
  quillmark_test::DenySystemCall({SYS_close_range, ENOSYS});
  quillmark_test::DenySystemCall(
      {SYS_close, quillmark_test::kEndTheProcess, When::kFirstArgumentAbove, kFewDescriptors});
  InheritableDescriptors inheritable(kFewDescriptors);
  for (int start = 0; start < 3; ++start) EXPECT_EQ(OutputOf(kListDescriptors), kOnlyStandardStreams);
}

// Without /proc/self/fd to list (getdents64 denied), every number below the
// limit is closed. The child looks each inherited one up by name.
void ExpectEveryNumberClosedWithoutAListing() {
  quillmark_test::DenySystemCall({SYS_close_range, ENOSYS});
  quillmark_test::DenySystemCall({SYS_getdents64, ENOSYS});
  InheritableDescriptors inheritable;
  EXPECT_EQ(OutputOf("for fd in 0 " + inheritable.Numbers() +
                     "; do if [ -e /proc/self/fd/$fd ]; then echo open $fd; fi; done"),
            "open 0\n");
}

TEST_F(BoundedChildWithoutCloseRange, InheritsNoDescriptorAtTheLargestLimit) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectNoDescriptorInheritedAtTheLargestLimit());
}

TEST_F(BoundedChildWithoutCloseRange, ClosesOnlyTheOpenDescriptors) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectOnlyOpenDescriptorsClosed());
}

TEST_F(BoundedChildWithoutCloseRange, ClosesEveryNumberWithoutAListing) {
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectEveryNumberClosedWithoutAListing());
}

}  // namespace
