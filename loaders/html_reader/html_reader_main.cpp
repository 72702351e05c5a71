// quillmark-html-reader
//
// Takes HTML pages on standard input and writes their text lines (see
// EmitBodyTextLines) to standard output, as html_reader_protocol.h says.
// The web loader keeps one running per worker, so that no page can cost
// the loader's own process more than sending the page and taking its
// lines, whatever the parser does with it.
//
// Each page is parsed in a process of its own, forked for it, under the
// page's limits on CPU time and memory; this process then writes how that
// one ended after its lines. The loader's host may reap its children
// itself (or ignore SIGCHLD), which would take a status before the loader
// sees it, but nothing reaps the children of this program but this program.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// The parsing process: the page's limits, then its lines.
int Parse(const HtmlReaderRequest& request, const std::string& html) {
  const rlimit cpu{request.cpu_seconds, request.cpu_seconds + 1u};
  if (setrlimit(RLIMIT_CPU, &cpu) != 0) return kHtmlReaderUsage;
  if (request.address_space != 0) {
    const rlimit address_space{request.address_space, request.address_space};
    if (setrlimit(RLIMIT_AS, &address_space) != 0) return kHtmlReaderUsage;
  }
  // The lines go out through one large buffer.
  static char output_buffer[1 << 20];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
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
    return kHtmlReaderOutOfMemory;
  }
  switch (result) {
    case BodyTextResult::kLines:
      return written && std::fflush(stdout) == 0 ? kHtmlReaderLinesWritten : kHtmlReaderUsage;
    case BodyTextResult::kNoBody:
      return kHtmlReaderNoBody;
    case BodyTextResult::kNoTree:
      return kHtmlReaderNoTree;
    case BodyTextResult::kTooManyBytes:
      return kHtmlReaderTooManyBytes;
  }
  return kHtmlReaderUsage;
}

// Parses one page in a process of its own and tells how that ended.
HtmlReaderEnd ParseApart(const HtmlReaderRequest& request, std::string& html) {
  const pid_t reader = getpid();
  const pid_t parser = fork();
  if (parser == 0) {
    // The parser goes with this process, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != reader) std::_Exit(kHtmlReaderNoProcess);
    std::_Exit(Parse(request, html));
  }
  html.clear();
  html.shrink_to_fit();
  if (parser < 0) return {0, kHtmlReaderNoProcess};
  int status = 0;
  while (waitpid(parser, &status, 0) < 0) {
    if (errno != EINTR) return {0, kHtmlReaderNoProcess};
  }
  return WIFSIGNALED(status) ? HtmlReaderEnd{1, WTERMSIG(status)} : HtmlReaderEnd{0, WEXITSTATUS(status)};
}

}  // namespace

int main() {
  // A crash leaves no core file behind.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  HtmlReaderRequest request{};
  while (ReadExactly(STDIN_FILENO, &request, sizeof request)) {
    std::string html;
    html.resize(request.page_bytes);
    if (!ReadExactly(STDIN_FILENO, html.data(), html.size())) return 1;
    const HtmlReaderEnd end = ParseApart(request, html);
    const std::uint64_t mark = kHtmlReaderEndMark;
    if (!WriteAll(STDOUT_FILENO, &mark, sizeof mark) || !WriteAll(STDOUT_FILENO, &end, sizeof end)) return 1;
  }
  return 0;
}
