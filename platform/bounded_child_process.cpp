#include "platform/bounded_child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "platform/exec_in_child.h"

// glibc's own entry point: the sanitizers intercept clone(), and their
// bookkeeping for a new process would run in memory the child shares with us.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChildStackBytes = 64 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowCannotStart(const std::string& program, int error) {
  throw RAGLibrary::RagException(
      fmt::format("Cannot start {}: {}", program, std::system_category().message(error)));
}

// A close-on-exec descriptor numbered 3 or above (a host that closed its
// standard streams gets low numbers back), so that moving it onto 0, 1 or 2
// in the child always makes a copy.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  close(fd);
  errno = error;
  return moved;
}

// Our child, reached through its pidfd: signals and waits reach this
// process and no other, even once a host's handler has reaped it and its
// pid has gone to someone else. Killed and waited for on the way out.
class Child {
 public:
  explicit Child(int pidfd) : pidfd_(pidfd) {}
  ~Child() {
    if (waited_) return;
    Kill();
    try {
      WaitUntil(Clock::time_point::max());
    } catch (const std::system_error&) {
      // poll failed on a valid descriptor: nothing more can be done for it.
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Kill() { syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u); }

  // How it ended once it has, or nullopt at the deadline. The end without
  // a status when the host has already reaped it.
  std::optional<ChildOutcome> WaitUntil(Clock::time_point deadline) {
    while (true) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
      }
      pollfd ended{pidfd_.get(), POLLIN, 0};
      const int ready = poll(&ended, 1, timeout);
      if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
      if (ready > 0) break;
      if (ready == 0 && timeout == 0) return std::nullopt;
    }
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | __WALL)) < 0 &&
           errno == EINTR) {
    }
    waited_ = true;
    ChildOutcome outcome;
    if (rc < 0) {
      outcome.end = ChildOutcome::End::kReapedElsewhere;
    } else if (info.si_code == CLD_EXITED) {
      outcome.end = ChildOutcome::End::kExited;
      outcome.code = info.si_status;
    } else {
      outcome.end = ChildOutcome::End::kSignaled;
      outcome.code = info.si_status;
    }
    return outcome;
  }

 private:
  Descriptor pidfd_;
  bool waited_ = false;
};

// The child's pidfd, or -1 with errno set.
int Start(ChildStart& start) {
  auto stack = std::make_unique<std::byte[]>(kChildStackBytes);
  auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kChildStackBytes) & ~std::uintptr_t{15};
  // Signals wait until the child has its own dispositions; CLONE_VFORK holds
  // this thread until the child has exec'd or exited.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int pidfd = -1;
  const pid_t pid =
      __clone(&ExecInChild, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid < 0 ? -1 : pidfd;
}

// Feeds input and collects output until the child closes its end, the
// output passes its limit or the deadline comes.
std::optional<ChildOutcome::End> Exchange(int fd, std::string_view input, const ChildLimits& limits,
                                          Clock::time_point deadline, std::string& output) {
  std::size_t sent = 0;
  bool sending = !input.empty();
  if (!sending) shutdown(fd, SHUT_WR);
  char buffer[1 << 16];
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ChildOutcome::End::kDeadline;
    pollfd ready{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int count = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (count < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    if (count <= 0) continue;
    if (sending && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - sent, 1 << 20);
      const ssize_t n = send(fd, input.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A child that stops reading has ended or will: its status tells why.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sent == input.size()) {
        shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
      if (n > 0) {
        if (static_cast<std::size_t>(n) > limits.max_output_bytes - output.size()) {
          return ChildOutcome::End::kOutputLimit;
        }
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

}  // namespace

ChildOutcome RunBoundedChild(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input, const ChildLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ThrowCannotStart(program, errno);
  Descriptor ours(AboveStandardStreams(pair[0]));
  Descriptor theirs(AboveStandardStreams(pair[1]));
  Descriptor null_fd(AboveStandardStreams(open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (ours.get() < 0 || theirs.get() < 0 || null_fd.get() < 0) ThrowCannotStart(program, errno);

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ChildStart start{};
  start.program = program.c_str();
  start.argv = argv.data();
  start.envp = environ;
  start.channel = theirs.get();
  start.null_fd = null_fd.get();
  // SIGXCPU at the soft limit; SIGKILL a second later should it be caught.
  start.cpu = {limits.cpu_seconds, limits.cpu_seconds + 1u};
  start.limit_address_space = limits.address_space_bytes.has_value();
  if (limits.address_space_bytes) start.address_space = {*limits.address_space_bytes, *limits.address_space_bytes};

  const int pidfd = Start(start);
  if (pidfd < 0) ThrowCannotStart(program, errno);
  Child child(pidfd);
  theirs.Close();
  null_fd.Close();
  if (start.exec_errno != 0) {
    child.WaitUntil(Clock::time_point::max());
    ThrowCannotStart(program, start.exec_errno);
  }

  std::string output;
  std::optional<ChildOutcome::End> killed = Exchange(ours.get(), input, limits, deadline, output);
  std::optional<ChildOutcome> outcome;
  if (!killed) {
    outcome = child.WaitUntil(deadline);
    if (!outcome) killed = ChildOutcome::End::kDeadline;
  }
  if (killed) {
    child.Kill();
    child.WaitUntil(Clock::time_point::max());
    outcome = ChildOutcome{*killed, 0, {}};
  }
  outcome->output = std::move(output);
  return *outcome;
}

}  // namespace platform
