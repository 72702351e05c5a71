#pragma once

// Helpers of the soak programs: a watchdog that turns a hang into a failure,
// a scratch folder, capture of standard output and error, and checks that
// print what they compare.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quillmark_soak {

// Aborts the process when it is still alive after limit: a soak run that
// stops making progress fails instead of holding CI.
class Watchdog {
 public:
  Watchdog(std::string name, std::chrono::seconds limit) : thread_([this, name, limit] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
      std::fprintf(stderr, "%s: HANG: still running after %lld s\n", name.c_str(),
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// A fresh folder under the temporary directory, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : root_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Sends a file descriptor (1 or 2) to a scratch file until Take() returns its text.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/quillmark-soak-capture-XXXXXX";
    file_fd_ = mkstemp(name);
    path_ = name;
    saved_fd_ = dup(fd_);
    dup2(file_fd_, fd_);
  }
  ~Capture() {
    Restore();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Everything written so far; the descriptor goes back to where it pointed.
  std::string Take() {
    Restore();
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  void Restore() {
    if (saved_fd_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_fd_, fd_);
    close(saved_fd_);
    close(file_fd_);
    saved_fd_ = -1;
  }

  int fd_;
  int file_fd_ = -1;
  int saved_fd_ = -1;
  std::string path_;
};

inline std::size_t CountOf(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

inline std::atomic<int> failures{0};

template <typename A, typename B>
void CheckEqual(const char* what, const A& got, const B& want) {
  if (got == want) return;
  ++failures;
  std::fprintf(stderr, "FAIL %s: got %lld, want %lld\n", what, static_cast<long long>(got),
               static_cast<long long>(want));
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace quillmark_soak
