// quillmark-html-reader
//
// Takes HTML pages on standard input and writes their text lines (see
// EmitBodyTextLines) to standard output, as html_reader_protocol.h says.
// The web loader keeps one running per page it reads at the same moment,
// so that no page can cost the loader's own process more than sending the
// page and taking its lines, whatever the parser does with it.
//
// The pages are parsed by a child process, one page after the other, each
// under its own limits on CPU time and memory (the kernel ends the child
// when a page passes them); this process only waits for the child. Should
// the child end before its input does, this one writes how it ended and
// exits: the loader's host may reap its children itself (or ignore
// SIGCHLD), which would take that status before the loader sees it, but
// nothing reaps the children of this program but this program.

#include <signal.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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

// The process's address space now, in bytes.
std::uint64_t AddressSpaceInUse() {
  std::uint64_t pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%" SCNu64, &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Limits for one page, on top of what the process holds already (what
// earlier pages left in its heap serves this one): CPU time (the seconds
// used so far are counted whole, two more to round them up) and address
// space.
bool SetPageLimits(const HtmlReaderRequest& request) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 2;
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = std::min<rlim_t>(used + request.cpu_seconds, cpu.rlim_max);
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return false;
  if (request.address_space == 0) return true;
  rlimit address_space{};
  getrlimit(RLIMIT_AS, &address_space);
  address_space.rlim_cur = std::min<rlim_t>(AddressSpaceInUse() + request.address_space, address_space.rlim_max);
  return setrlimit(RLIMIT_AS, &address_space) == 0;
}

// Writes one page's lines and its end; the code of the end.
int Parse(const HtmlReaderRequest& request, const std::string& html) {
  if (!SetPageLimits(request)) return kHtmlReaderUsage;
  bool written = true;
  BodyTextResult result;
  try {
    result = EmitBodyTextLines(html, {request.parser_bytes, &OutOfMemory, kMaxHtmlLineBytes},
                               [&](std::string_view line) {
                                 const std::uint64_t length = line.size();
                                 written = written && std::fwrite(&length, sizeof length, 1, stdout) == 1 &&
                                           std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
                               });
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
  HtmlReaderRequest request{};
  std::string html;
  while (ReadExactly(STDIN_FILENO, &request, sizeof request)) {
    html.resize(request.page_bytes);
    if (!ReadExactly(STDIN_FILENO, html.data(), html.size())) return kHtmlReaderUsage;
    const int code = Parse(request, html);
    const std::uint64_t mark = kHtmlReaderEndMark;
    const HtmlReaderEnd end{0, code};
    if (std::fwrite(&mark, sizeof mark, 1, stdout) != 1 || std::fwrite(&end, sizeof end, 1, stdout) != 1 ||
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
  const pid_t reader = getpid();
  const pid_t parser = fork();
  if (parser == 0) {
    // The parser goes with this process, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) std::_Exit(kHtmlReaderNoProcess);
    std::_Exit(ServePages());
  }
  close(STDIN_FILENO);
  HtmlReaderEnd end{0, kHtmlReaderNoProcess};
  if (parser > 0) {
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
