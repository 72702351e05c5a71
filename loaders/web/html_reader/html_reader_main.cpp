// quillmark-html-reader
//
// Takes HTML pages on standard input and writes their text lines (see
// EmitBodyTextLines) to standard output, as html_reader_protocol.h says.
// The web loaders of a process share these readers, one per page read at
// the same moment, kept between pages and between loaders, so that no page
// can cost the loader's own process more than sending the page and taking
// its lines, whatever the parser does with it. A reader ends with its
// loader's process: when the other end of its socket closes, however that
// process ended, it kills the parser and exits.
//
// The pages are parsed by a child process, one page after the other, each
// under its own limits on CPU time and memory (the kernel ends the child
// when a page passes them); this process only waits for the child. A child
// that has too little of the host's own CPU limit left for the next page
// hands it to a new child. Should a child end otherwise before its input
// does, this one writes how it ended and exits: the loader's host may
// reap its children itself (or ignore SIGCHLD), which would take that
// status before the loader sees it, but nothing reaps the children of
// this program but this program.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "loaders/web/html_reader/body_text_lines.h"
#include "loaders/web/html_reader_limits.h"
#include "loaders/web/html_reader_protocol.h"

namespace {

using namespace WebLoader;

[[noreturn]] void OutOfMemory() { std::_Exit(kHtmlReaderOutOfMemory); }

// Reads exactly size bytes; false at the end of input or on an error.
bool ReadExactly(int fd, void* data, std::size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One field of /proc/self/statm, in bytes: 0 the address space, 1 what is resident.
std::uint64_t MemoryInUse(int field) {
  std::uint64_t pages[2] = {0, 0};
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%" SCNu64 " %" SCNu64, &pages[0], &pages[1]) != 2) pages[0] = pages[1] = 0;
    std::fclose(statm);
  }
  return pages[field] * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Limits for one page, set before its bytes are read: CPU time from now on
// (the kernel's profiling timer counts this process's CPU time and ends it
// with SIGPROF), and address space on top of what the process holds (what
// earlier pages left in its heap serves this one).
bool SetPageLimits(const HtmlReaderRequest& request) {
  itimerval cpu{};
  cpu.it_value.tv_sec = request.cpu_seconds;
  if (setitimer(ITIMER_PROF, &cpu, nullptr) != 0) return false;
  if (request.address_space == 0) return true;
  rlimit address_space{};
  getrlimit(RLIMIT_AS, &address_space);
  address_space.rlim_cur = std::min<rlim_t>(MemoryInUse(0) + request.address_space, address_space.rlim_max);
  return setrlimit(RLIMIT_AS, &address_space) == 0;
}

void EndPageLimits() {
  const itimerval off{};
  setitimer(ITIMER_PROF, &off, nullptr);
}

// A process the host started under a hard CPU limit (ulimit -t) would be
// killed there without a word; one second before it, SIGXCPU tells that
// time ran out.
void WarnBeforeHardCpuLimit() {
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_max == RLIM_INFINITY || cpu.rlim_max < 2) return;
  cpu.rlim_cur = std::min<rlim_t>(cpu.rlim_cur, cpu.rlim_max - 1);
  setrlimit(RLIMIT_CPU, &cpu);
}

// Under the host's own CPU limit (ulimit -t), which counts every page this
// process has parsed: whether the next page's CPU time is more than the
// limit leaves, so that a new parsing process, which starts from nothing,
// should take it. The request is only peeked at: the new process reads it.
bool NextPageWantsANewProcess() {
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_cur == RLIM_INFINITY) return false;
  HtmlReaderRequest request{};
  while (true) {
    const ssize_t n = recv(STDIN_FILENO, &request, sizeof request, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    // The end of the input, or no socket: the page loop sees to it.
    if (n <= 0) return false;
    if (static_cast<std::size_t>(n) == sizeof request) break;
    // The rest of the request is on its way.
    usleep(1000);
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return false;
  const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  return used >= cpu.rlim_cur || cpu.rlim_cur - used < request.cpu_seconds;
}

// Between pages the process keeps a warm heap for ordinary pages: once
// it holds more than the loader lets an idle parsing process keep
// resident (a share of the loader's memory budget), it gives back all the
// memory its heap has free.
constexpr std::size_t kKeptPageBytes = std::size_t{1} << 20;

void GiveBackLargePage(std::string& html, std::uint64_t idle_resident_bytes) {
  if (html.capacity() > kKeptPageBytes) std::string().swap(html);
  if (MemoryInUse(1) > idle_resident_bytes) malloc_trim(0);
}

bool WriteNumber(std::uint64_t number) { return std::fwrite(&number, sizeof number, 1, stdout) == 1; }

// Writes one page's lines; the code of its end.
int Parse(const HtmlReaderRequest& request, const std::string& html) {
  bool written = true;
  BodyTextResult result;
  try {
    result = EmitBodyTextLines(
        html, {request.parser_bytes, &OutOfMemory, HtmlLinesCostCap(html.size()), kHostBytesPerHtmlLine},
        [&](std::string_view line) {
          written = written && WriteNumber(line.size()) &&
                    std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
        },
        [&](std::size_t lines) { written = WriteNumber(lines); });
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  }
  if (!written) return kHtmlReaderUsage;
  switch (result) {
    case BodyTextResult::kLines:
      return kHtmlReaderLinesWritten;
    case BodyTextResult::kNoBody:
      return kHtmlReaderNoBody;
    case BodyTextResult::kNoTree:
      return kHtmlReaderNoTree;
    case BodyTextResult::kTooManyBytes:
      return kHtmlReaderTooManyBytes;
  }
  return kHtmlReaderUsage;
}

// The parsing process: pages until the input ends.
int ServePages() {
  // Memory freed by one page serves the next instead of going back to the
  // system, to be faulted in again page by page.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // The lines go out through one large buffer.
  static char output_buffer[1 << 20];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  WarnBeforeHardCpuLimit();
  HtmlReaderRequest request{};
  std::string html;
  for (bool first = true;; first = false) {
    if (!first && NextPageWantsANewProcess()) return kHtmlReaderRenew;
    if (!ReadExactly(STDIN_FILENO, &request, sizeof request)) break;
    // The page is this process's from here: the loader judges it on what
    // happens to it only once it has this.
    if (!WriteNumber(request.page_number) || std::fflush(stdout) != 0) return kHtmlReaderUsage;
    if (!SetPageLimits(request)) return kHtmlReaderUsage;
    try {
      html.resize(request.page_bytes);
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
    if (!ReadExactly(STDIN_FILENO, html.data(), html.size())) return kHtmlReaderUsage;
    const int code = Parse(request, html);
    EndPageLimits();
    // Before the end goes out: once the loader has it, this process is idle.
    GiveBackLargePage(html, request.idle_resident_bytes);
    const HtmlReaderEnd end{0, code};
    if (!WriteNumber(kHtmlReaderEndMark) || std::fwrite(&end, sizeof end, 1, stdout) != 1 ||
        std::fflush(stdout) != 0) {
      return kHtmlReaderUsage;
    }
    if (code == kHtmlReaderUsage) return code;
  }
  return kHtmlReaderLinesWritten;
}

// Standard error: until here it may hold the dynamic loader's words for
// the loader; from here on nothing of this program goes to the host.
void SilenceStandardError() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDERR_FILENO);
    if (null_fd != STDERR_FILENO) close(null_fd);
  }
}

// Under memory pressure the kernel ends the parsing process (which
// inherits this) before the loader's own. Written while /proc/self is still
// this process's own: once it is not dumpable, its files are root's, and
// a host that is not root could no longer write it.
void GoFirstUnderMemoryPressure() {
  if (std::FILE* score = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fputs("1000", score);
    std::fclose(score);
  }
}

// How a parsing process ended, and whether it asked for a successor.
struct ParserEnd {
  bool renew;
  HtmlReaderEnd end;
};

// Starts a parsing process and waits until it ends, or until the loader's
// end of the socket closes (the loader stopped this reader, or its process
// has ended however it ended): then the parser's work is for nobody.
ParserEnd RunParser() {
  // The parsing process holds the write end: its end closes it.
  int parser_ended[2];
  if (pipe2(parser_ended, O_CLOEXEC) != 0) return {false, {0, kHtmlReaderNoProcess}};
  const pid_t reader = getpid();
  const pid_t parser = fork();
  if (parser == 0) {
    // The parser goes with this process, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) std::_Exit(kHtmlReaderNoProcess);
    close(parser_ended[0]);
    std::_Exit(ServePages());
  }
  close(parser_ended[1]);
  if (parser < 0) {
    close(parser_ended[0]);
    return {false, {0, kHtmlReaderNoProcess}};
  }
  pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {parser_ended[0], POLLIN, 0}};
  bool host_gone = false;
  while (true) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill(parser, SIGKILL);
      break;
    }
    if (watched[1].revents != 0) break;
    if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      kill(parser, SIGKILL);
      host_gone = true;
      break;
    }
  }
  close(parser_ended[0]);
  int status = 0;
  while (waitpid(parser, &status, 0) < 0) {
    if (errno != EINTR) return {false, {0, kHtmlReaderNoProcess}};
  }
  if (WIFSIGNALED(status)) return {false, {1, WTERMSIG(status)}};
  return {!host_gone && WEXITSTATUS(status) == kHtmlReaderRenew, {0, WEXITSTATUS(status)}};
}

}  // namespace

int main() {
  SilenceStandardError();
  GoFirstUnderMemoryPressure();
  // A crash leaves no core file behind.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ParserEnd ended{};
  do {
    ended = RunParser();
  } while (ended.renew);
  // Leaves with _Exit, as the parser does: everything was written with
  // write(2), and the host may kill a reader the moment its socket closes,
  // which must not land in exit-time work (a sanitized build's leak check).
  // Its input ended: every page has had its end.
  if (ended.end.signaled == 0 && ended.end.code == kHtmlReaderLinesWritten) std::_Exit(0);
  // The last bytes before the end of the output: how the parser ended.
  const std::uint64_t mark = kHtmlReaderEndMark;
  std::_Exit(WriteAll(STDOUT_FILENO, &mark, sizeof mark) && WriteAll(STDOUT_FILENO, &ended.end, sizeof ended.end) ? 0
                                                                                                                  : 1);
}
