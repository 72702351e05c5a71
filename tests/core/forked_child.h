#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace quillmark_test {

// Runs body in a forked child, which leaves with _exit(body()) (127 when body
// throws). Returns its pid (-1 when fork failed), for WaitForForkedChild.
inline pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = 127;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  return pid;
}

// The child's exit code (-1 when a signal ended it or it was never
// forked), or nullopt when it is still running after 20 s: a hang detector
// far above what any child needs, so that a hang fails the test instead of
// stalling it. Such a child is killed.
inline std::optional<int> WaitForForkedChild(pid_t pid) {
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a forked child and waits for it, as the two above.
inline std::optional<int> RunInForkedChild(const std::function<int()>& body) {
  return WaitForForkedChild(ForkChild(body));
}

}  // namespace quillmark_test
