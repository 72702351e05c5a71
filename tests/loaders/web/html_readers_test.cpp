#include "loaders/web/html_readers.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "loaders/web/html_reader/body_text_lines.h"
#include "loaders/web/html_reader_acknowledgement.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_reader_protocol.h"
#include "loaders/web/html_reader_reply.h"
#include "tests/loaders/web/html_reader_test_support.h"
#include "tests/platform/system_call_denial.h"

namespace {

using Lines = std::vector<std::string>;
using quillmark_test::ChildrenOf;
using quillmark_test::Fixture;
using quillmark_test::kMiB;
using quillmark_test::kSanitized;
using quillmark_test::ProcNumber;
using quillmark_test::ReaderProcesses;
using quillmark_test::Repeat;
using quillmark_test::ResidentBytes;
using quillmark_test::StatusOf;

void NeverOutOfMemory() { std::abort(); }

// The lines of the walk in this process, as the reader's own would be.
std::optional<Lines> WalkHere(const std::string& html) {
  Lines lines;
  const WebLoader::BodyTextResult result = WebLoader::EmitBodyTextLines(
      html, {std::size_t{1} << 32, &NeverOutOfMemory, std::uint64_t{1} << 32, WebLoader::kHostBytesPerHtmlLine},
      [&](std::string_view line) { lines.emplace_back(line); });
  if (result == WebLoader::BodyTextResult::kNoBody) return std::nullopt;
  EXPECT_EQ(result, WebLoader::BodyTextResult::kLines);
  return lines;
}

// Old-style markup: 20,000 paragraphs, each opening one of six fonts that
// is never closed, so gumbo reopens every font still open in each new one.
std::string OldStylePage(bool stray_table) {
  const char* const fonts[] = {
      "<font face=Arial size=2 color=#000000>",  "<font face=Verdana size=3 color=#333366>",
      "<font face=Times size=4 color=#660000>",  "<font face=Courier size=2 color=#006600>",
      "<font face=Georgia size=5 color=#000099>", "<font face=Tahoma size=1 color=#999999>"};
  std::string page = "<html><body bgcolor=#ffffff>";
  if (stray_table) page += "<table><tr><td>cell one</td></tr>stray text<tr><td>cell two</table>";
  for (int i = 0; i < 20000; ++i) {
    page += "<p>";
    page += fonts[i % 6];
    for (int word = 0; word < 8 + (i * 7) % 23; ++word) page += "word" + std::to_string(word) + " ";
    if (i % 10 == 0) page += "<br><b>three words here</b>";
  }
  return page;
}

// How far this process's resident size rises above where it stood when
// the object was made. Heap freed earlier is handed back first, so that
// the pages cannot reuse it unseen. The peak is the kernel's high-water
// mark, reset through clear_refs, and the resident size sampled every
// millisecond where the kernel does not allow that.
class ResidentGrowth {
 public:
  ResidentGrowth() {
    malloc_trim(0);
    start_ = Resident("VmRSS:");
    const int clear = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    peak_reset_ = clear >= 0 && write(clear, "5", 1) == 1;
    if (clear >= 0) close(clear);
    if (!peak_reset_) {
      sampler_ = std::thread([this] {
        while (sampling_) {
          sampled_ = std::max(sampled_.load(), Resident("VmRSS:"));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
  }
  ~ResidentGrowth() { Stop(); }
  ResidentGrowth(const ResidentGrowth&) = delete;
  ResidentGrowth& operator=(const ResidentGrowth&) = delete;

  std::uint64_t Bytes() {
    Stop();
    const std::uint64_t peak = peak_reset_ ? Resident("VmHWM:") : sampled_.load();
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static std::uint64_t Resident(const char* label) {
    return static_cast<std::uint64_t>(std::max(0LL, ProcNumber(getpid(), "status", label))) * 1024;
  }
  void Stop() {
    sampling_ = false;
    if (sampler_.joinable()) sampler_.join();
  }

  std::uint64_t start_ = 0;
  bool peak_reset_ = false;
  std::atomic<bool> sampling_{true};
  std::atomic<std::uint64_t> sampled_{0};
  std::thread sampler_;
};

TEST(HtmlReaders, ReaderGivesTheParsersLines) {
  // Ordinary and sloppy pages, among them some that an estimate of the
  // parser's cost once read another way: every line, in order, as gumbo
  // gives it.
  std::string fonts = "<body>";
  for (int i = 0; i < 20000; ++i) {
    fonts += "<font style=\"font-size: " + std::to_string(10 + i % 6) + "px\">word " + std::to_string(i) + " ";
    if (i % 1000 == 0) fonts += "<table>stray text<tr><td>cell</td></tr></table>";
  }
  std::string article = "<body>";
  while (article.size() < 2000000) {
    article += "<h2>Section<a href=\"#s\">&para;</a></h2><p>Text with <code>code</code> &amp; <em>emphasis</em>.</p>"
               "<ul><li><p>item</p></li><li>other</ul><table><tr><th>a<td>b</table><pre>\nx = 1\n</pre>";
  }
  struct Case {
    const char* name;
    std::string html;
  };
  const Case cases[] = {
      {"fixture", Fixture("simple.html")},
      {"old_style_fonts", OldStylePage(false)},
      {"old_style_fonts_after_stray_table_text", OldStylePage(true)},
      {"frameset_without_body", Fixture("frameset.html")},
      {"article_2mb", article},
      {"unclosed_fonts_and_stray_table_text", fonts},
      {"isindex_prompts", Repeat("<isindex prompt=\"Find:\">", 600)},
      {"double_escaped_script", "<body><script><!--<script>a</script>b-->c</script>d</body>"},
      {"nul_cr_and_bad_bytes",
       [] {
         const char page[] = "<body><p>a\0b\r\nc\xFF</p><pre>\nkept</pre></body>";
         return std::string(page, sizeof page - 1);
       }()},
      {"empty", ""},
  };
  WebLoader::HtmlReaders readers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Lines> want = WalkHere(c.html);
    EXPECT_EQ(readers.BodyTextLines(c.html), want);
  }
}

TEST(HtmlReaders, PagesDenseInElementsGetTheirLines) {
  // 16 MiB of markup with an element every few bytes: gumbo takes over 100
  // bytes a byte for them, which the reader must allow, and their lines
  // cost the loader up to 364 MiB (paragraphs), which it must let through.
  // 512 KiB under the sanitizers: they make the parse several times slower
  // in CPU time, and more on a busy machine (4 MiB of paragraphs took 14 s
  // of its 40 here and ran out in a CI run); the floor of the time
  // allowance leaves a small page about four times what it needs on a
  // busy machine.
  const std::size_t page_bytes = kSanitized ? kMiB / 2 : 16 * kMiB;
  struct Case {
    const char* name;
    std::string open;
    std::string piece;
    Lines line_cycle;
  };
  const Case cases[] = {
      {"paragraphs", "", "<p>x", {"font-size: default, text: x"}},
      {"breaks", "", "x<br>", {"font-size: default, text: x"}},
      {"table_cells", "<table>", "<tr><td>a<td>b", {"font-size: default, text: a", "font-size: default, text: b"}},
  };
  WebLoader::HtmlReaders readers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = page_bytes / c.piece.size();
    const std::string body = Repeat(c.piece, count);
    std::optional<Lines> lines = readers.BodyTextLines(c.open + body);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), count * c.line_cycle.size());
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if ((*lines)[i] != c.line_cycle[i % c.line_cycle.size()]) FAIL() << "line " << i << ": " << (*lines)[i];
    }
  }
}

// The host runs out of memory while it takes a reply of 2 M lines; then
// the same readers read an ordinary page. 0 when that page got its lines.
int CutReplyThenReadAgain() {
  WebLoader::HtmlReaders readers;
  const std::string simple = Fixture("simple.html");
  const std::optional<Lines> want = readers.BodyTextLines(simple);
  const std::string comments = Repeat("x<!---->", 2 * kMiB);
  rlimit before{};
  getrlimit(RLIMIT_AS, &before);
  rlimit tight = before;
  tight.rlim_cur = ProcNumber(getpid(), "statm") * sysconf(_SC_PAGESIZE) + 160 * kMiB;
  setrlimit(RLIMIT_AS, &tight);
  bool cut = false;
  try {
    readers.BodyTextLines(comments);
  } catch (const std::bad_alloc&) {
    cut = true;
  }
  setrlimit(RLIMIT_AS, &before);
  return cut && want && readers.BodyTextLines(simple) == want ? 0 : 1;
}

TEST(HtmlReaders, ReplyCutShortLeavesTheNextPageItsOwnLines) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit holds under the sanitizers";
  // The reader is not used again with the rest of that reply unread. In a
  // new process: free heap left by the tests before would absorb the reply.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CutReplyThenReadAgain()), testing::ExitedWithCode(0), "");
}

TEST(HtmlReaders, IdleReadersHoldLittleAndGoFirstUnderMemoryPressure) {
  WebLoader::HtmlReaders readers;
  ASSERT_TRUE(readers.BodyTextLines(Repeat("<span>w</span> ", 8 * kMiB / 15)));
  const std::vector<pid_t> processes = ReaderProcesses();
  ASSERT_EQ(processes.size(), 2u);  // the reader and its parsing process
  if (!kSanitized) EXPECT_LT(ResidentBytes(processes), 100 * kMiB);
  for (pid_t pid : processes) {
    EXPECT_EQ(ProcNumber(pid, "oom_score_adj"), 1000);
    EXPECT_GT(ProcNumber(pid, "oom_score"), ProcNumber(getpid(), "oom_score"));
  }
}

TEST(HtmlReaders, ParserEndedByTheKernelIsReportedAsMemory) {
  // The kernel's OOM killer ends a process with SIGKILL: here, in the
  // middle of an 8 MiB page.
  WebLoader::HtmlReaders readers;
  std::string status;
  std::atomic<bool> done{false};
  std::thread page([&] {
    status = StatusOf([&] { readers.BodyTextLines(Repeat("<p>x", 2 * kMiB)); });
    done = true;
  });
  std::vector<pid_t> parsers;
  while (!done && (parsers.empty() || ProcNumber(parsers[0], "status", "VmRSS:") < 100 * 1024)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    parsers.clear();
    for (pid_t reader : ChildrenOf(getpid())) {
      for (pid_t parser : ChildrenOf(reader)) parsers.push_back(parser);
    }
  }
  if (!parsers.empty()) kill(parsers[0], SIGKILL);
  page.join();
  EXPECT_EQ(status, "Failed to parse HTML document with status: 2");
  // The next page gets a new reader.
  EXPECT_EQ(readers.BodyTextLines("<body><p>next</p>"), Lines{"font-size: default, text: next"});
}

TEST(HtmlReaders, HostilePagesAtOnceStayWithinTheMemoryBudget) {
  // Each page makes gumbo copy a 100 KB attribute into every paragraph: it
  // takes all the memory it is allowed. Four at once under a budget for one
  // (each asks for more than the whole, and gets the whole, in turn, its
  // heap cut to fit): the parsing processes together never hold more than
  // the budget.
  const std::string page = "<body><p><b a=\"" + std::string(100 << 10, 'v') + "\"></p>" + Repeat("<p>x</p>", 200000);
  WebLoader::HtmlReaderMemoryBudget budget(200 * kMiB);
  ASSERT_GT(WebLoader::HtmlReaderLimitsFor(page.size()).resident_bytes, budget.total_bytes());
  WebLoader::HtmlReaders readers(budget);
  std::atomic<bool> parsing{true};
  std::uint64_t most = 0;
  std::thread sampler([&] {
    while (parsing) {
      std::vector<pid_t> parsers;
      for (pid_t reader : ChildrenOf(getpid())) {
        for (pid_t parser : ChildrenOf(reader)) parsers.push_back(parser);
      }
      most = std::max(most, ResidentBytes(parsers));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> pages;
  for (std::string& outcome : outcomes) {
    pages.emplace_back([&] { outcome = StatusOf([&] { readers.BodyTextLines(page); }); });
  }
  for (std::thread& thread : pages) thread.join();
  parsing = false;
  sampler.join();
  for (const std::string& outcome : outcomes) {
    // A sanitized build, several times slower, may run out of time first.
    if (!kSanitized || outcome != "Failed to parse HTML document with status: 1") {
      EXPECT_EQ(outcome, "Failed to parse HTML document with status: 2");
    }
  }
  // What a parsing process held before its page (its program and heap)
  // comes on top of its allowance.
  if (!kSanitized) EXPECT_LE(most, budget.total_bytes() + 64 * kMiB);
  EXPECT_GT(most, budget.total_bytes() / 2);  // the pages did fill their allowance
}

std::vector<std::string> DescriptorTargets(pid_t pid) {
  std::vector<std::string> targets;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    targets.push_back(std::filesystem::read_symlink(fd.path(), error).string());
  }
  return targets;
}

// Ordinary pages, and one that ends its parsing process, read with one
// system call denied; 0 when the pages got their lines, no reader held a
// descriptor the host left inheritable, and once the readers were gone no
// child and no descriptor of theirs was left; otherwise the failed checks' bits.
int ReadPagesWithout(const quillmark_test::SystemCallDenial& denial) {
  quillmark_test::DenySystemCall(denial);
  const int inheritable = memfd_create("left-inheritable", 0);
  const std::size_t descriptors = DescriptorTargets(getpid()).size();
  const std::string simple = Fixture("simple.html");
  const std::optional<Lines> want = WalkHere(simple);
  // A small budget: the hostile page runs out of memory at once.
  WebLoader::HtmlReaderMemoryBudget budget(64 * kMiB);
  const std::string hostile = "<body><p><b a=\"" + std::string(100 << 10, 'v') + "\"></p>" + Repeat("<p>x</p>", 5000);
  int failed = 0;
  {
    WebLoader::HtmlReaders readers(budget);
    if (readers.BodyTextLines(simple) != want) failed |= 1;
    for (pid_t pid : ReaderProcesses()) {
      for (const std::string& target : DescriptorTargets(pid)) {
        if (target.find("left-inheritable") != std::string::npos) failed |= 2;
      }
    }
    if (StatusOf([&] { readers.BodyTextLines(hostile); }) != "Failed to parse HTML document with status: 2") {
      failed |= 4;
    }
    if (readers.BodyTextLines(simple) != want) failed |= 8;
  }
  errno = 0;
  if (waitpid(-1, nullptr, WNOHANG | __WALL) != -1 || errno != ECHILD) failed |= 16;
  if (DescriptorTargets(getpid()).size() != descriptors) failed |= 32;
  close(inheritable);
  return failed;
}

TEST(HtmlReaders, OlderKernelsAndStrictProfilesStillGiveLines) {
  if (!quillmark_test::kCanDenySystemCalls) GTEST_SKIP() << "system calls are denied on x86_64 only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using When = quillmark_test::SystemCallDenial::When;
  struct Case {
    const char* name;
    quillmark_test::SystemCallDenial denial;
  };
  const Case cases[] = {
      {"no_close_range", {SYS_close_range, ENOSYS}},
      {"no_waitid_on_a_pidfd", {SYS_waitid, EINVAL, When::kFirstArgumentIs, P_PIDFD}},
      {"no_clone_with_a_pidfd", {SYS_clone, EINVAL, When::kFirstArgumentHasFlags, CLONE_PIDFD}},
      {"no_pidfd_signal", {SYS_pidfd_send_signal, EPERM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::_Exit(ReadPagesWithout(c.denial)), testing::ExitedWithCode(0), "");
  }
}

// A host under its own CPU limit (ulimit -t, soft and hard alike), which
// the readers inherit: a page that would pass it is refused for time.
std::string PageUnderTheHostsCpuLimit() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const rlim_t seconds = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 4;
  const rlimit limit{seconds, seconds};
  setrlimit(RLIMIT_CPU, &limit);
  // Nested divs: gumbo spends far more time on them than the limit allows,
  // and far less than the page's own budget.
  WebLoader::HtmlReaders readers;
  const std::string page = Repeat("<div>", 100000 + 400000 * (seconds / 2));
  if (WebLoader::HtmlReaderLimitsFor(page.size()).cpu_seconds <= seconds) return "the page's budget is too small";
  return StatusOf([&] { readers.BodyTextLines(page); });
}

TEST(HtmlReaders, HostsOwnCpuLimitIsReportedAsTime) {
  EXPECT_EXIT(
      {
        const std::string status = PageUnderTheHostsCpuLimit();
        std::fprintf(stderr, "%s\n", status.c_str());
        std::_Exit(status == "Failed to parse HTML document with status: 1" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HtmlReaders, LinesCostTheHostAboutWhatTheyAreCounted) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean little under the sanitizers";
  // A 2 MB page whose 80-byte font size repeats on 250,000 lines (their
  // cost, near what the page's size allows): the loader's process grows by
  // what the lines are counted at, not by the reply held beside them as well.
  const std::string size = "1" + std::string(77, 'a') + "px";
  const std::string page = "<body><div style=\"font-size: " + size + "\">" + Repeat("x<i></i>", 250000);
  const std::uint64_t cost = 250000 * (std::string("font-size: , text: x").size() + size.size() + 64);
  ASSERT_LT(cost, WebLoader::HtmlLinesCostCap(page.size()));
  ASSERT_GT(cost, WebLoader::HtmlLinesCostCap(page.size()) * 3 / 4);
  WebLoader::HtmlReaders readers;
  readers.BodyTextLines("<body><p>start the reader</p>");
  ResidentGrowth growth;
  std::optional<Lines> lines = readers.BodyTextLines(page);
  const std::uint64_t grown = growth.Bytes();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 250000u);
  EXPECT_LT(grown, cost + cost / 8);
}

TEST(HtmlReaders, LimitsGrowWithThePage) {
  const WebLoader::HtmlReaderLimits small = WebLoader::HtmlReaderLimitsFor(0);
  const WebLoader::HtmlReaderLimits largest = WebLoader::HtmlReaderLimitsFor(64 << 20);
  // The largest body the client accepts still gets time and memory for
  // dense markup: gumbo needs 60 s and 112 bytes a byte for the worst of it.
  EXPECT_GE(largest.cpu_seconds, 120u);
  EXPECT_GE(largest.parser_bytes, std::uint64_t{112} * (64 << 20));
  // A page is charged to the budget what it can make resident: its heap
  // allowance and its buffers, not the address space's reservations. Eight
  // pages of 256 KiB fit the budget of a container of 2 GiB.
  EXPECT_GT(largest.resident_bytes, largest.parser_bytes);
  if (kSanitized) {
    // No address-space limit holds under the sanitizers.
    EXPECT_EQ(largest.address_space, 0u);
    EXPECT_EQ(small.address_space, 0u);
  } else {
    EXPECT_GT(largest.address_space, largest.parser_bytes);
    EXPECT_LT(largest.resident_bytes, largest.address_space);
  }
  EXPECT_LE(8 * WebLoader::HtmlReaderLimitsFor(256 << 10).resident_bytes, std::uint64_t{1} << 30);
  EXPECT_GT(largest.deadline, std::chrono::seconds(largest.cpu_seconds));
  EXPECT_LT(small.cpu_seconds, largest.cpu_seconds);
}

// Sixteen pages of 128 KiB whose 100,000-byte font size would repeat on
// 3,900 lines (390 MB of lines each), four threads at once, each thread
// reading ordinary pages between them. Prints what it saw; 0 when every
// such page was refused for the cost of its lines, the ordinary pages kept
// theirs, and the loader's process grew by less than 300 MB.
int PagesThatRepeatALongFontSize() {
  const std::string hostile =
      "<div style=\"font-size: 1" + std::string(100000, 'a') + "px\">" + Repeat("<i>x</i>", 3900);
  const std::string ordinary[] = {
      Fixture("simple.html"),
      // A small page whose one long size (as generated styles print them)
      // repeats on short items.
      "<body><ul style=\"font-size: 13.333333333333334px\">" + Repeat("<li>item", 40) + "</ul>",
  };
  const std::optional<Lines> want[] = {WalkHere(ordinary[0]), WalkHere(ordinary[1])};
  WebLoader::HtmlReaders readers;
  ResidentGrowth growth;
  std::vector<std::string> hostile_outcomes(16);
  std::atomic<int> ordinary_wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        hostile_outcomes[t * 4 + i] = StatusOf([&] { readers.BodyTextLines(hostile); });
        const int which = (t + i) % 2;
        std::optional<Lines> lines;
        StatusOf([&] { lines = readers.BodyTextLines(ordinary[which]); });
        if (!want[which] || lines != want[which]) ++ordinary_wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint64_t grown = growth.Bytes();
  int failed = 0;
  for (const std::string& outcome : hostile_outcomes) {
    if (outcome != "Failed to parse HTML document with status: 3") {
      std::fprintf(stderr, "a hostile page: %s\n", outcome.c_str());
      failed |= 1;
    }
  }
  if (ordinary_wrong != 0) {
    std::fprintf(stderr, "%d ordinary pages lost their lines\n", ordinary_wrong.load());
    failed |= 2;
  }
  std::fprintf(stderr, "the loader's process grew by %llu bytes\n", static_cast<unsigned long long>(grown));
  if (!kSanitized && grown >= 300000000) failed |= 4;
  return failed;
}

TEST(HtmlReaders, PagesThatRepeatALongFontSizeCostTheLoaderLittle) {
  // In a process of its own, whose heap no earlier test has grown.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(PagesThatRepeatALongFontSize()), testing::ExitedWithCode(0), "");
}

// What the reader program writes for these pages, sent one after the
// other on its input, until its output ends.
std::string ReaderOutput(const std::vector<std::string>& pages) {
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return "no socket";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], STDOUT_FILENO);
  const std::string program = QUILLMARK_BINARY_DIR "/" + std::string(WebLoader::kHtmlReaderProgram);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t reader = -1;
  const int spawned = posix_spawn(&reader, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(sockets[1]);
  if (spawned != 0) {
    close(sockets[0]);
    return "cannot start the reader";
  }
  std::thread writer([&] {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const std::string& page = pages[i];
      const WebLoader::HtmlReaderRequest request{i + 1, page.size(), std::uint64_t{1} << 30, 0, 60, 0};
      std::string input(reinterpret_cast<const char*>(&request), sizeof request);
      input += page;
      for (std::size_t at = 0; at < input.size();) {
        const ssize_t n = send(sockets[0], input.data() + at, input.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    shutdown(sockets[0], SHUT_WR);
  });
  // A reader that hangs ends the output too (no page here takes a second).
  const timeval patience{120, 0};
  setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string output;
  char buffer[1 << 16];
  for (ssize_t n; (n = read(sockets[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  writer.join();
  close(sockets[0]);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  return output;
}

// The next page's reply from output, taken off it, after the acknowledgement
// of page page_number: its end's code, and its lines.
std::pair<int, Lines> NextReply(std::string_view& output, std::uint64_t page_number, std::uint64_t max_lines_cost) {
  WebLoader::HtmlReaderAcknowledgement acknowledgement(page_number);
  if (!acknowledgement.Take(output)) return {-1, {}};
  WebLoader::HtmlReaderReply reply(max_lines_cost);
  while (!output.empty()) {
    const bool done = reply.Take(output.substr(0, 1));
    output.remove_prefix(1);
    if (done) break;
  }
  if (!reply.whole()) return {-reply.broken_status(), {}};
  return {reply.end().code, reply.TakeLines()};
}

TEST(HtmlReaders, ReaderSendsNoLinePastWhatThePageAllows) {
  // Straight from the reader program: a page whose lines would cost more
  // than its size allows gets its end alone, no line of it reaches the
  // loader, and the next page gets its lines. At the boundary: 1,000 lines
  // under one font size, whose length puts them just within, or just past,
  // what 64 KiB and 24 bytes a byte of the page allow.
  const auto under_size = [](std::size_t size_bytes) {
    return "<body><div style=\"font-size: 1" + std::string(size_bytes - 3, '0') + "px\">" + Repeat("x<i></i>", 1000);
  };
  const auto cost = [](std::size_t size_bytes) {
    return 1000 * (std::string("font-size: , text: x").size() + size_bytes + WebLoader::kHostBytesPerHtmlLine);
  };
  std::size_t past = 3;
  while (cost(past) <= WebLoader::HtmlLinesCostCap(under_size(past).size())) ++past;
  const std::string hostile =
      "<div style=\"font-size: 1" + std::string(100000, 'a') + "px\">" + Repeat("<i>x</i>", 3900);
  struct Case {
    const char* name;
    std::string page;
    bool refused;
  };
  const Case cases[] = {
      {"a_font_size_of_100_kb_on_3900_lines", hostile, true},
      {"an_ordinary_page", Fixture("simple.html"), false},
      {"lines_at_what_the_page_allows", under_size(past - 1), false},
      {"lines_past_what_the_page_allows", under_size(past), true},
      {"the_densest_markup", Repeat("<p>x", 100000), false},
  };
  std::vector<std::string> pages;
  for (const Case& c : cases) pages.push_back(c.page);
  const std::string output = ReaderOutput(pages);
  std::string_view rest = output;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::size_t reply_bytes = rest.size();
    const auto [code, lines] = NextReply(rest, i + 1, WebLoader::HtmlLinesCostCap(c.page.size()));
    if (c.refused) {
      EXPECT_EQ(code, WebLoader::kHtmlReaderTooManyBytes);
      EXPECT_EQ(reply_bytes - rest.size(), 2 * sizeof(std::uint64_t) + sizeof(WebLoader::HtmlReaderEnd));
    } else {
      EXPECT_EQ(code, WebLoader::kHtmlReaderLinesWritten);
      EXPECT_EQ(std::optional<Lines>(lines), WalkHere(c.page));
    }
  }
  EXPECT_TRUE(rest.empty());
}

// Ordinary markup of about bytes bytes.
std::string ArticlePage(std::size_t bytes) {
  std::string page = "<body>";
  while (page.size() < bytes) {
    page += "<h2>Section<a href=\"#s\">&para;</a></h2><p>Text with <code>code</code> &amp; <em>emphasis</em>.</p>"
            "<ul><li><p>item</p></li><li>other</ul><table><tr><th>a<td>b</table>";
  }
  return page;
}

TEST(HtmlReaders, OrdinaryPagesAreParsedSeveralAtOnceUnderABudgetOfOneGiB) {
  // The budget of a container of 2 GiB, eight threads starting together on
  // pages of 2 KB to 256 KB: each page holds what it can make resident, so
  // several are parsed at once (charged their address space, 768 MiB and
  // more each, they went one at a time).
  WebLoader::HtmlReaderMemoryBudget budget(1024 * kMiB);
  WebLoader::HtmlReaders readers(budget);
  const std::string pages[] = {Fixture("simple.html"), ArticlePage(64 << 10), ArticlePage(256 << 10)};
  const std::optional<Lines> want[] = {WalkHere(pages[0]), WalkHere(pages[1]), WalkHere(pages[2])};
  std::latch start(8);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 3; ++i) {
        const int which = (t + i) % 3;
        std::optional<Lines> lines;
        StatusOf([&] { lines = readers.BodyTextLines(pages[which]); });
        if (!want[which] || lines != want[which]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(budget.most_shares_at_once(), 1u);
}

TEST(HtmlReaders, IdleParsingProcessKeepsAShareOfTheBudget) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean little under the sanitizers";
  // After 192 KiB of "<p>x" (20 MB of gumbo's heap) an idle parsing process
  // keeps its heap warm under the budget of a large machine; under a budget
  // of 256 MiB (a container of 512 MiB) it gives it back.
  const std::string page = Repeat("<p>x", 48 << 10);
  struct Case {
    const char* name;
    std::uint64_t budget;
    bool keeps_its_heap;
  };
  const Case cases[] = {{"large_machine", std::uint64_t{64} << 30, true}, {"small_container", 256 * kMiB, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebLoader::HtmlReaderMemoryBudget budget(c.budget);
    WebLoader::HtmlReaders readers(budget);
    const std::vector<pid_t> others = ChildrenOf(getpid());
    ASSERT_TRUE(readers.BodyTextLines(page));
    pid_t parser = 0;
    for (pid_t reader : ChildrenOf(getpid())) {
      if (std::find(others.begin(), others.end(), reader) != others.end()) continue;
      for (pid_t child : ChildrenOf(reader)) parser = child;
    }
    ASSERT_NE(parser, 0);
    const std::uint64_t resident = ProcNumber(parser, "status", "VmRSS:") * 1024;
    if (c.keeps_its_heap) {
      EXPECT_GT(resident, 12 * kMiB);
    } else {
      EXPECT_LT(resident, 12 * kMiB);
    }
  }
}

}  // namespace
