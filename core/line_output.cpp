#include "core/line_output.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace RAGLibrary {

namespace {

// Orders the lines of this process's threads: a descriptor may take a line in
// pieces (a pipe takes at most 4 KiB at once), and no other line may come
// between them. A fork child gets it unlocked (UnlockLinesInForkChild), as
// glibc does with stdio's own locks: the thread that held it at the fork does
// not exist there.
std::mutex line_mutex;

void WriteLine(std::FILE* stream, int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(line_mutex);
  std::fflush(stream);
  const char* next = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // A closed or failing stream loses the line, as a stream would.
      return;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

// The fork's prepare handler never takes it: a write to a full pipe may
// block for ever, and the fork with it.
void UnlockLinesInForkChild() { pthread_mutex_init(line_mutex.native_handle(), nullptr); }

void PrintLine(std::string_view text) { WriteLine(stdout, STDOUT_FILENO, text); }

void PrintErrorLine(std::string_view text) { WriteLine(stderr, STDERR_FILENO, text); }

}  // namespace RAGLibrary
