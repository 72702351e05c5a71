#include "core/line_output.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_report.h"
#include "tests/core/forked_child.h"

namespace {

using quillmark_test::RunInForkedChild;

// Puts a pipe's write end in place of descriptor fd until destroyed; a
// thread keeps reading the pipe into Text(). With full=true the pipe starts
// full and nothing reads it until Drain().
class PipeInPlaceOf {
 public:
  explicit PipeInPlaceOf(int fd, bool full = false) : fd_(fd) {
    EXPECT_EQ(pipe(ends_), 0);
    if (full) Fill();
    std::fflush(nullptr);
    saved_ = dup(fd_);
    dup2(ends_[1], fd_);
    close(ends_[1]);
    if (!full) Drain();
  }
  ~PipeInPlaceOf() { Restore(); }

  void Drain() {
    reader_ = std::thread([this] {
      char buffer[65536];
      ssize_t got;
      while ((got = read(ends_[0], buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(got));
    });
  }

  // Puts the descriptor back; the pipe then ends and so does the reader.
  std::string Text() {
    Restore();
    return text_;
  }

 private:
  void Fill() {
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, 'f');
    while (write(ends_[1], block.data(), block.size()) > 0) {
    }
    fcntl(ends_[1], F_SETFL, 0);
  }

  void Restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
    close(ends_[0]);
  }

  int fd_;
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

struct Stream {
  const char* name;
  std::FILE* file;
  int fd;
  std::function<void(std::string_view)> print;
};

std::vector<Stream> Streams() {
  return {{"stdout", stdout, STDOUT_FILENO, RAGLibrary::PrintLine},
          {"stderr", stderr, STDERR_FILENO, RAGLibrary::PrintErrorLine},
          {"ReportError", stderr, STDERR_FILENO, RAGLibrary::ReportError}};
}

TEST(LineOutput, TheLineFollowsWhatTheStreamStillBuffered) {
  // Standard output, line-buffered or fully, holds "before " until the line
  // flushes it; standard error is made to for the test.
  static char stderr_buffer[64];
  for (const Stream& stream : Streams()) {
    SCOPED_TRACE(stream.name);
    PipeInPlaceOf pipe(stream.fd);
    if (stream.file == stderr) std::setvbuf(stderr, stderr_buffer, _IOFBF, sizeof stderr_buffer);
    std::fputs("before ", stream.file);
    stream.print("the line");
    stream.print("");
    if (stream.file == stderr) std::setvbuf(stderr, nullptr, _IONBF, 0);
    EXPECT_EQ(pipe.Text(), "before the line\n\n");
  }
}

TEST(LineOutput, LinesOfManyThreadsArriveWholeThroughAPipe) {
  // 20 KB lines: a pipe takes them in pieces, between which another
  // thread's write could land.
  constexpr int kThreads = 8;
  constexpr int kLines = 25;
  constexpr std::size_t kLength = 20000;
  for (const Stream& stream : Streams()) {
    SCOPED_TRACE(stream.name);
    PipeInPlaceOf pipe(stream.fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string line(kLength, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) stream.print(line);
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::istringstream lines(pipe.Text());
    std::map<char, int> whole;
    int torn = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.size() == kLength && line.find_first_not_of(line[0]) == std::string::npos) {
        ++whole[line[0]];
      } else {
        ++torn;
      }
    }
    EXPECT_EQ(torn, 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(whole[static_cast<char>('a' + t)], kLines);
  }
}

// The system call a thread of this process is blocked in, from
// /proc/self/task/TID/syscall; -1 when it cannot be read.
long BlockedSystemCall(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  file >> number;
  return number;
}

TEST(LineOutput, AForkWhileAnotherThreadWritesLeavesTheChildFreeToWrite) {
  for (const Stream& stream : Streams()) {
    SCOPED_TRACE(stream.name);
    // A full pipe that nobody reads holds the writer inside write(2), in
    // the middle of its line, while this thread forks.
    PipeInPlaceOf pipe(stream.fd, /*full=*/true);
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
      writer_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      stream.print("the writer's line");
    });
    while (writer_tid.load() == 0) std::this_thread::yield();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (BlockedSystemCall(writer_tid.load()) != SYS_write && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(BlockedSystemCall(writer_tid.load()), SYS_write);

    std::optional<int> child = RunInForkedChild([&]() -> int {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, stream.fd);
      stream.print("the child's line");
      return 0;
    });
    pipe.Drain();
    writer.join();
    std::string text = pipe.Text();
    ASSERT_TRUE(child.has_value()) << "the child hung in its first line";
    EXPECT_EQ(*child, 0);
    EXPECT_EQ(text.substr(text.find_first_not_of('f')), "the writer's line\n");
  }
}

}  // namespace
