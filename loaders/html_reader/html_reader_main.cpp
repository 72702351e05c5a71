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
// when a page passes them); this process only waits for the child. Should
// the child end before its input does, this one writes how it ended and
// exits: the loader's host may reap its children itself (or ignore
// SIGCHLD), which would take that status before the loader sees it, but
// nothing reaps the children of this program but this program.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

#include "loaders/html_reader/body_text_lines.h"
#include "loaders/html_reader_protocol.h"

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
  while (ReadExactly(STDIN_FILENO, &request, sizeof request)) {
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

}  // namespace

int main() {
  // A crash leaves no core file behind.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Under memory pressure the kernel ends the parsing process (which
  // inherits this) before the loader's own.
  if (std::FILE* score = std::fopen("/proc/self/oom_score_adj", "w")) {
    std::fputs("1000", score);
    std::fclose(score);
  }
  // The parsing process holds the write end: its end closes it.
  int parser_ended[2];
  if (pipe2(parser_ended, O_CLOEXEC) != 0) return 1;
  const pid_t reader = getpid();
  const pid_t parser = fork();
  if (parser == 0) {
    // The parser goes with this process, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) std::_Exit(kHtmlReaderNoProcess);
    close(parser_ended[0]);
    std::_Exit(ServePages());
  }
  close(STDIN_FILENO);
  close(parser_ended[1]);
  HtmlReaderEnd end{0, kHtmlReaderNoProcess};
  if (parser > 0) {
    // Until the parser ends, or the loader's end of the socket closes (the
    // loader stopped this reader, or its process has ended however it
    // ended): then the parser's work is for nobody.
    pollfd watched[2] = {{STDOUT_FILENO, 0, 0}, {parser_ended[0], POLLIN, 0}};
    while (true) {
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        kill(parser, SIGKILL);
        break;
      }
      if (watched[1].revents != 0) break;
      if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        kill(parser, SIGKILL);
        break;
      }
    }
    int status = 0;
    while (waitpid(parser, &status, 0) < 0) {
      if (errno != EINTR) return 1;
    }
    // Its input ended: every page has had its end.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kHtmlReaderLinesWritten) return 0;
    end = WIFSIGNALED(status) ? HtmlReaderEnd{1, WTERMSIG(status)} : HtmlReaderEnd{0, WEXITSTATUS(status)};
  }
  // The last bytes before the end of the output: how the parser ended.
  const std::uint64_t mark = kHtmlReaderEndMark;
  return WriteAll(STDOUT_FILENO, &mark, sizeof mark) && WriteAll(STDOUT_FILENO, &end, sizeof end) ? 0 : 1;
}
