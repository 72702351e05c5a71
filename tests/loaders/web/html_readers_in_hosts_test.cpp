// The HTML readers in the hosts users run them in: an interactive terminal,
// readers ended while idle, a host that is not root, a host under its own
// CPU limit, a machine where the reader cannot run.

#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loaders/web/html_reader_limits.h"
#include "loaders/web/html_reader_process.h"
#include "loaders/web/html_reader_registry.h"
#include "loaders/web/html_readers.h"
#include "tests/loaders/web/html_reader_test_support.h"

namespace {

using quillmark_test::ChildrenOf;
using quillmark_test::ProcessState;
using quillmark_test::ProcNumber;
using quillmark_test::ReaderProcesses;
using quillmark_test::Repeat;
using quillmark_test::StatusOf;
using Lines = std::vector<std::string>;

const char kPage[] = "<body><p>kept</p>";
const Lines kPageLines = {"font-size: default, text: kept"};

// Reads kPage on count threads at once, so that up to count readers are
// busy together (and idle afterwards; a busy machine may let one thread
// finish before another asks, so fewer may have started); how many got
// their lines.
int ReadAtOnce(WebLoader::HtmlReaders& readers, int count) {
  std::vector<std::optional<Lines>> lines(count);
  std::vector<std::thread> threads;
  for (auto& got : lines) {
    threads.emplace_back([&] {
      try {
        got = readers.BodyTextLines(kPage);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int read = 0;
  for (const auto& got : lines) read += got == kPageLines ? 1 : 0;
  return read;
}

// Waits (at most 10 s) until every one of pids has ended, reaped or not.
bool AllEnded(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 1000; ++i) {
    bool ended = true;
    for (pid_t pid : pids) ended = ended && (ProcessState(pid) == 0 || ProcessState(pid) == 'Z');
    if (ended) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

volatile sig_atomic_t interrupted = 0;

// A host in a process group of its own, as a shell makes one for a program
// it runs in the foreground: Ctrl-C sends SIGINT to the whole group, which
// the host catches (as Python does, to raise KeyboardInterrupt). 0 when the
// pages after it got their lines from the same readers.
int InterruptTheForegroundGroup() {
  if (setpgid(0, 0) != 0) return 100;
  signal(SIGINT, [](int) { interrupted = 1; });
  WebLoader::HtmlReaders readers;
  if (ReadAtOnce(readers, 3) != 3) return 1;
  const std::vector<pid_t> before = ReaderProcesses();
  killpg(getpgrp(), SIGINT);
  while (!interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int failed = ReadAtOnce(readers, 3) == 3 ? 0 : 2;
  // The readers running before the interrupt still run (the pages after it
  // may have started more).
  for (pid_t reader : before) {
    const char state = ProcessState(reader);
    if (state == 0 || state == 'Z') failed |= 4;
  }
  return failed;
}

TEST(HtmlReadersInHosts, TerminalInterruptLeavesTheReadersRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(InterruptTheForegroundGroup()), testing::ExitedWithCode(0), "");
}

TEST(HtmlReadersInHosts, ReadersEndedWhileIdleAreReapedAndReplaced) {
  // The kernel's OOM killer, or an administrator, ends an idle reader or
  // its parsing process. The reader has then written how its parser ended
  // (or nothing at all): none of it may be read as the next page's reply.
  for (const bool parser : {false, true}) {
    SCOPED_TRACE(parser ? "parsing processes killed" : "readers killed");
    const std::vector<pid_t> others = ChildrenOf(getpid());
    WebLoader::HtmlReaders readers;
    ASSERT_EQ(ReadAtOnce(readers, 3), 3);
    std::vector<pid_t> idle;
    for (pid_t child : ChildrenOf(getpid())) {
      if (std::find(others.begin(), others.end(), child) == others.end()) idle.push_back(child);
    }
    ASSERT_GE(idle.size(), 1u);
    for (pid_t reader : idle) {
      for (pid_t killed : parser ? ChildrenOf(reader) : std::vector<pid_t>{reader}) kill(killed, SIGKILL);
    }
    // A killed reader's parsing process dies a moment after it, and holds
    // the socket open until then: the reader is not given a page all the same.
    ASSERT_TRUE(AllEnded(idle));
    EXPECT_EQ(ReadAtOnce(readers, 3), 3);
    // The dead readers were reaped by the first of those pages, not left
    // as zombies until their turn came.
    for (pid_t dead : idle) EXPECT_EQ(ProcessState(dead), 0) << dead;
  }
}

// The readers of this process that still run (not zombies), beside others.
std::vector<pid_t> RunningReaders(const std::vector<pid_t>& others) {
  std::vector<pid_t> running;
  for (pid_t child : ChildrenOf(getpid())) {
    const char state = ProcessState(child);
    if (std::find(others.begin(), others.end(), child) == others.end() && state != 0 && state != 'Z') {
      running.push_back(child);
    }
  }
  return running;
}

TEST(HtmlReadersInHosts, ReaderEndedJustBeforeAPageLeavesThePageItsLines) {
  // The OOM killer, or an administrator, ends the idle reader or its
  // parsing process an instant before the next page is sent (the kill
  // delivered, the process not yet gone), or a little before: the page was
  // never parsed, and goes to a new reader.
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool parser;
    milliseconds wait;
  };
  const Case cases[] = {
      {"reader_at_once", false, milliseconds(0)},
      {"reader_a_little_before", false, milliseconds(50)},
      {"parser_at_once", true, milliseconds(0)},
      {"parser_a_little_before", true, milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<pid_t> others = ChildrenOf(getpid());
    WebLoader::HtmlReaders readers;
    ASSERT_EQ(readers.BodyTextLines(kPage), kPageLines);
    std::vector<pid_t> used;
    for (int page = 0; page < 20; ++page) {
      SCOPED_TRACE(page);
      // A reader killed an instant before whose parsing process still took
      // and answered the page can go back to the idle list while it dies:
      // the next page replaces it.
      std::vector<pid_t> running;
      std::vector<pid_t> parsers;
      for (int tries = 0; tries < 100; ++tries) {
        running = RunningReaders(others);
        parsers = running.size() == 1 ? ChildrenOf(running[0]) : std::vector<pid_t>{};
        if (parsers.size() == 1) break;
        ASSERT_EQ(readers.BodyTextLines(kPage), kPageLines);
      }
      ASSERT_EQ(parsers.size(), 1u);
      const pid_t reader = running[0];
      used.push_back(reader);
      kill(c.parser ? parsers[0] : reader, SIGKILL);
      if (c.wait.count() > 0) std::this_thread::sleep_for(c.wait);
      std::optional<Lines> lines;
      EXPECT_EQ(StatusOf([&] { lines = readers.BodyTextLines(kPage); }), "lines");
      EXPECT_EQ(lines, kPageLines);
    }
    // A killed reader left on the idle list is reaped by the next page once
    // it has ended. On a loaded machine a killed reader can wait a while to
    // be scheduled for its end, its parsing process answering pages (and
    // this test killing it again) meanwhile.
    ASSERT_TRUE(AllEnded(used));
    EXPECT_EQ(readers.BodyTextLines(kPage), kPageLines);
    const std::vector<pid_t> running = RunningReaders(others);
    for (pid_t ended : used) {
      if (std::find(running.begin(), running.end(), ended) == running.end()) {
        EXPECT_EQ(ProcessState(ended), 0) << ended << " left unreaped";
      }
    }
  }
}

// A host (this process's child) reading a page of 128 KiB of "<p>x" with
// the given wall-clock allowance, whose lines (1.1 MB) do not fit in the
// socket. Its reader and parsing process are stopped before the page is
// sent. Then either the host is stopped once it waits for the reply, the
// reader and parsing process go on (and fill the socket), and the host goes
// on after `stop`; or (stop_the_reader) the reader and parsing process stay
// stopped for `stop`. The page's status.
constexpr std::size_t kStoppedHostLines = 32 << 10;
// Far past anything the host and its reader need to come to a point the
// test waits for: reaching it is a failure of its own.
constexpr std::chrono::seconds kHangTime{60};

std::string StoppedHostsPage() { return Repeat("<p>x", kStoppedHostLines); }

// Whether pid is blocked in poll(2), as /proc/<pid>/syscall shows.
bool WaitsInPoll(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  in >> number;
#ifdef SYS_poll
  if (number == std::to_string(SYS_poll)) return true;
#endif
  return number == std::to_string(SYS_ppoll);
}

// Waits (kHangTime at most) until done() holds.
bool Eventually(const std::function<bool()>& done) {
  const auto hang = std::chrono::steady_clock::now() + kHangTime;
  while (!done()) {
    if (std::chrono::steady_clock::now() > hang) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string PageOfAStoppedHost(bool stop_the_reader, std::chrono::milliseconds allowance,
                               std::chrono::milliseconds stop) {
  const std::string page = StoppedHostsPage();
  int started[2];
  int go[2];
  if (pipe(started) != 0 || pipe(go) != 0) return "no pipe";
  const pid_t host = fork();
  if (host == 0) {
    close(started[0]);
    close(go[1]);
    std::string status;
    try {
      auto reader = WebLoader::HtmlReaderProcess::Start(WebLoader::HtmlReaderRegistry::Instance());
      WebLoader::HtmlReaderLimits limits = WebLoader::HtmlReaderLimitsFor(page.size());
      limits.deadline = allowance;
      char byte = 0;
      if (write(started[1], "s", 1) != 1 || read(go[0], &byte, 1) != 1) std::_Exit(2);
      const auto answer = reader->BodyTextLines(page, limits, 1);
      status = answer.lines && answer.lines->size() == kStoppedHostLines ? "lines" : "wrong lines";
    } catch (const std::exception& e) {
      status = e.what();
    }
    std::fprintf(stderr, "%s\n", status.c_str());
    std::_Exit(status == "lines" ? 0 : status == "Failed to parse HTML document with status: 5" ? 5 : 1);
  }
  close(started[1]);
  close(go[0]);
  int go_ahead = go[1];
  std::vector<pid_t> reader;
  auto failed = [&](const std::string& why) {
    kill(host, SIGKILL);
    for (pid_t pid : reader) kill(pid, SIGCONT);
    if (go_ahead >= 0) close(go_ahead);
    waitpid(host, nullptr, 0);
    return why;
  };
  char byte = 0;
  const bool host_started = read(started[0], &byte, 1) == 1;
  close(started[0]);
  if (!host_started) return failed("the host did not start its reader");
  if (!Eventually([&] { return (reader = ReaderProcesses(host)).size() == 2; })) {
    return failed("the reader did not start its parsing process");
  }
  for (pid_t pid : reader) kill(pid, SIGSTOP);
  if (!Eventually([&] { return ProcessState(reader[0]) == 'T' && ProcessState(reader[1]) == 'T'; })) {
    return failed("the reader did not stop");
  }
  if (write(go_ahead, "g", 1) != 1) return failed("the host did not take the page");
  close(go_ahead);
  go_ahead = -1;
  if (stop_the_reader) {
    std::this_thread::sleep_for(stop);
  } else {
    // The page sent, the host waits for the reply.
    if (!Eventually([&] { return WaitsInPoll(host); })) return failed("the host did not wait for the reply");
    kill(host, SIGSTOP);
    for (pid_t pid : reader) kill(pid, SIGCONT);
    std::this_thread::sleep_for(stop);
    kill(host, SIGCONT);
  }
  for (pid_t pid : reader) kill(pid, SIGCONT);
  int status = 0;
  waitpid(host, &status, 0);
  if (!WIFEXITED(status)) return "the host did not exit";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "lines";
    case 5:
      return "status: 5";
    default:
      return "exit " + std::to_string(WEXITSTATUS(status));
  }
}

// How long a new reader takes, here and now, to give the lines of the
// stopped host's page when nothing stops it; zero when it gives none.
std::chrono::steady_clock::duration UnstoppedReadTime() {
  const std::string page = StoppedHostsPage();
  auto reader = WebLoader::HtmlReaderProcess::Start(WebLoader::HtmlReaderRegistry::Instance());
  const auto start = std::chrono::steady_clock::now();
  const auto answer = reader->BodyTextLines(page, WebLoader::HtmlReaderLimitsFor(page.size()), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  return answer.lines && answer.lines->size() == kStoppedHostLines ? took : std::chrono::steady_clock::duration{};
}

TEST(HtmlReadersInHosts, StoppedHostKeepsItsPageAndAStoppedReaderRunsOutOfTime) {
  // Ctrl-Z, or a debugger, stops the host longer than the page's wall-clock
  // time: time in which the host did not run does not count against the
  // reader. A reader that stops runs out of time all the same.
  //
  // The allowance is several times what the page takes here and now (a
  // sanitized reader on a loaded machine is slow, and no stop gives that
  // back), 5 s at least, and the stop twice the allowance. The reader is
  // stopped before the page is sent, so that however fast it is it cannot
  // give the page its lines before the stop.
  const auto unstopped = UnstoppedReadTime();
  ASSERT_GT(unstopped.count(), 0) << "the page gave no lines unstopped";
  using std::chrono::milliseconds;
  const auto allowance =
      std::max<milliseconds>(std::chrono::seconds(5), std::chrono::ceil<milliseconds>(4 * unstopped));
  const auto stop = 2 * allowance;
  SCOPED_TRACE("unstopped " + std::to_string(std::chrono::ceil<milliseconds>(unstopped).count()) + " ms, allowance " +
               std::to_string(allowance.count()) + " ms");
  EXPECT_EQ(PageOfAStoppedHost(false, allowance, stop), "lines");
  EXPECT_EQ(PageOfAStoppedHost(true, allowance, stop), "status: 5");
}

// Drops root for an unprivileged account, keeping only the right to read
// and run any file (a reader program under the root's home), which the
// programs it starts do not inherit. false where that cannot be done.
bool BecomeUnprivileged() {
  if (geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
      setuid(kNobody) != 0) {
    return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  return syscall(SYS_capset, &header, data) == 0;
}

// 0 when the readers of a host that is not root go first under memory
// pressure, as those of a root host do.
int ReadersOfAnUnprivilegedHost() {
  if (!BecomeUnprivileged()) return 100;
  if (geteuid() == 0) return 101;
  WebLoader::HtmlReaders readers;
  if (readers.BodyTextLines(kPage) != kPageLines) return 1;
  const std::vector<pid_t> processes = ReaderProcesses();
  if (processes.size() != 2) return 2;  // the reader and its parsing process
  for (pid_t pid : processes) {
    if (ProcNumber(pid, "oom_score_adj") != 1000) return 3;
  }
  return 0;
}

TEST(HtmlReadersInHosts, ReadersOfAHostThatIsNotRootGoFirstUnderMemoryPressure) {
  EXPECT_EXIT(std::_Exit(ReadersOfAnUnprivilegedHost()), testing::ExitedWithCode(0), "");
}

// CPU seconds a process has used, from /proc/<pid>/stat.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A host under its own CPU limit (ulimit -t), which every parsing process
// inherits and which counts all the pages a process has parsed. Pages are
// read until the parsing processes together have used more than the
// limit: 0 when every page got its lines.
int ManyPagesUnderTheHostsCpuLimit() {
  const std::string page = Repeat("<p>x", 100000);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const rlim_t seconds = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         WebLoader::HtmlReaderLimitsFor(page.size()).cpu_seconds + 2;
  const rlimit limit{seconds, seconds};
  if (setrlimit(RLIMIT_CPU, &limit) != 0) return 100;
  WebLoader::HtmlReaders readers;
  std::map<pid_t, double> used;  // by parsing process
  double total = 0;
  for (int pages = 0; total < seconds + 1.0; ++pages) {
    if (pages == 2000) return 102;
    const std::string status = StatusOf([&] { readers.BodyTextLines(page); });
    if (status != "lines") {
      std::fprintf(stderr, "page %d after %.1f s: %s\n", pages, total, status.c_str());
      return 1;
    }
    for (pid_t reader : ChildrenOf(getpid())) {
      for (pid_t parser : ChildrenOf(reader)) used[parser] = CpuSeconds(parser);
    }
    total = 0;
    for (const auto& [parser, cpu] : used) total += cpu;
  }
  return 0;
}

TEST(HtmlReadersInHosts, HostsOwnCpuLimitIsNotChargedToOnePage) {
  if (quillmark_test::kSanitized) GTEST_SKIP() << "the sanitizers multiply the CPU time this spends";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ManyPagesUnderTheHostsCpuLimit()), testing::ExitedWithCode(0), "");
}

// A reader whose libraries cannot be loaded (here a damaged libgumbo found
// first through LD_LIBRARY_PATH, which readers inherit): the failure names
// the program and the dynamic loader's reason.
std::string StatusWithADamagedLibrary() {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quillmark-libs-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "libgumbo.so.1") << "not a library";
  setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
  WebLoader::HtmlReaders readers;
  std::string status = StatusOf([&] { readers.BodyTextLines(kPage); });
  std::filesystem::remove_all(folder);
  return status;
}

TEST(HtmlReadersInHosts, ReaderThatCannotRunSaysWhy) {
  EXPECT_EXIT(
      {
        const std::string status = StatusWithADamagedLibrary();
        std::fprintf(stderr, "%s\n", status.c_str());
        const bool named = status.rfind("Cannot start ", 0) == 0 &&
                           status.find("quillmark-html-reader: ") != std::string::npos &&
                           status.find("libgumbo.so.1") != std::string::npos;
        std::_Exit(named ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
