#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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

struct ForkUnderHold {
  // Whether fork() returned while the other thread still held the lock.
  bool returned_while_held = false;
  std::optional<int> child_code;
};

// Calls its argument while it holds a lock.
using HoldWhile = std::function<void(const std::function<void()>& while_held)>;

// Forks, running child as ForkChild does, while a thread of this process
// holds a lock through hold, which it gives back once the fork has
// returned, or after 20 s: a hang detector, since a fork that waited for
// the lock would wait for ever.
inline ForkUnderHold ForkWhileAThreadHolds(const HoldWhile& hold, const std::function<int()>& child) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool forked = false;
  bool let_go_unforked = false;
  std::thread holder([&] {
    hold([&] {
      std::unique_lock<std::mutex> lock(mutex);
      held = true;
      changed.notify_all();
      let_go_unforked = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return forked; });
    });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  const pid_t pid = ForkChild(child);
  {
    std::lock_guard<std::mutex> lock(mutex);
    forked = true;
    changed.notify_all();
  }
  holder.join();
  return {!let_go_unforked, WaitForForkedChild(pid)};
}

}  // namespace quillmark_test
