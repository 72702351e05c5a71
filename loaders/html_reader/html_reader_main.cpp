// quillmark-html-reader --memory-bytes N
//
// Reads an HTML page on standard input and writes its text lines (see
// EmitBodyTextLines) to standard output, framed as html_reader_protocol.h
// says. The web loader starts one for every page, under limits on its CPU
// time and memory, so that no page can cost the loader's own process more
// than those limits, whatever the parser does with it. --memory-bytes caps
// what the parser allocates; the loader's limits hold the rest.
//
// The page is parsed in a child process, and this one writes how the child
// ended after its lines: the loader's host may reap its children itself
// (or ignore SIGCHLD), which would take the status before the loader sees
// it, but nothing reaps the children of this program but this program.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "loaders/html_reader/body_text_lines.h"
#include "loaders/html_reader_protocol.h"

namespace {

using namespace WebLoader;

[[noreturn]] void OutOfMemory() { std::_Exit(kHtmlReaderOutOfMemory); }

bool ReadAll(int fd, std::string& out) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool ParseMemoryBytes(int argc, char** argv, std::size_t& bytes) {
  if (argc != 3 || std::strcmp(argv[1], "--memory-bytes") != 0) return false;
  const std::string_view value = argv[2];
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  return error == std::errc() && end == value.data() + value.size();
}

int Run(int argc, char** argv) {
  std::size_t memory_bytes = 0;
  if (!ParseMemoryBytes(argc, argv, memory_bytes)) return kHtmlReaderUsage;
  std::string html;
  if (!ReadAll(STDIN_FILENO, html)) return kHtmlReaderUsage;

  // The lines go out through one large buffer.
  static char output_buffer[1 << 20];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  bool written = true;
  const BodyTextResult result =
      EmitBodyTextLines(html, {memory_bytes, &OutOfMemory, kMaxHtmlLineBytes}, [&](std::string_view line) {
        const std::uint64_t length = line.size();
        written = written && std::fwrite(&length, sizeof length, 1, stdout) == 1 &&
                  std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
      });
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

int Parse(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return kHtmlReaderOutOfMemory;
  }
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

}  // namespace

int main(int argc, char** argv) {
  // A crash leaves no core file behind.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const pid_t supervisor = getpid();
  const pid_t parser = fork();
  if (parser == 0) {
    // The parser goes with this process, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != supervisor) std::_Exit(kHtmlReaderNoProcess);
    return Parse(argc, argv);
  }
  close(STDIN_FILENO);
  HtmlReaderEnd end{0, kHtmlReaderNoProcess};
  if (parser > 0) {
    int status = 0;
    while (waitpid(parser, &status, 0) < 0) {
      if (errno != EINTR) return 1;
    }
    end = WIFSIGNALED(status) ? HtmlReaderEnd{1, WTERMSIG(status)} : HtmlReaderEnd{0, WEXITSTATUS(status)};
  }
  const std::uint64_t mark = kHtmlReaderEndMark;
  return WriteAll(STDOUT_FILENO, &mark, sizeof mark) && WriteAll(STDOUT_FILENO, &end, sizeof end) ? 0 : 1;
}
