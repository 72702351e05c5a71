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

using Clock = BoundedChild::Clock;

constexpr std::size_t kChildStackBytes = 64 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Release() { fd_ = -1; }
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
  const pid_t pid = __clone(&ExecInChild, reinterpret_cast<void*>(top),
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &start, &pidfd);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return pid < 0 ? -1 : pidfd;
}

}  // namespace

BoundedChild::BoundedChild(const std::string& program, const std::vector<std::string>& args,
                           const ProcessLimits& limits) {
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
  start.limit_cpu = limits.cpu_seconds.has_value();
  // SIGXCPU at the soft limit; SIGKILL a second later should it be caught.
  if (limits.cpu_seconds) start.cpu = {*limits.cpu_seconds, *limits.cpu_seconds + 1u};
  start.limit_address_space = limits.address_space_bytes.has_value();
  if (limits.address_space_bytes) start.address_space = {*limits.address_space_bytes, *limits.address_space_bytes};

  pidfd_ = Start(start);
  if (pidfd_ < 0) ThrowCannotStart(program, errno);
  if (start.exec_errno != 0) {
    WaitUntil(Clock::time_point::max());
    close(pidfd_);
    ThrowCannotStart(program, start.exec_errno);
  }
  socket_ = ours.get();
  ours.Release();
}

BoundedChild::~BoundedChild() {
  if (!waited_) {
    Kill();
    try {
      WaitUntil(Clock::time_point::max());
    } catch (const std::system_error&) {
      // poll failed on a valid descriptor: nothing more can be done for it.
    }
  }
  close(socket_);
  close(pidfd_);
}

void BoundedChild::EndInput() { shutdown(socket_, SHUT_WR); }

void BoundedChild::Kill() { syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0u); }

std::optional<ChildOutcome> BoundedChild::WaitUntil(Clock::time_point deadline) {
  while (true) {
    int timeout = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000));
    }
    pollfd ended{pidfd_, POLLIN, 0};
    const int ready = poll(&ended, 1, timeout);
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    if (ready > 0) break;
    if (ready == 0 && timeout == 0) return std::nullopt;
  }
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | __WALL)) < 0 && errno == EINTR) {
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

BoundedChild::Reply BoundedChild::Exchange(std::string_view input, bool end_input, Clock::time_point deadline,
                                           std::size_t max_output_bytes,
                                           const std::function<bool(std::string_view)>& complete,
                                           std::string& output) {
  std::size_t sent = 0;
  bool sending = !input.empty();
  if (!sending && end_input) EndInput();
  char buffer[1 << 16];
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Reply::kDeadline;
    pollfd ready{socket_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int count = poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (count < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    if (count <= 0) continue;
    if (sending && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - sent, 1 << 20);
      const ssize_t n = send(socket_, input.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A child that stops reading has ended or will: its output tells why.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
      if (sent == input.size()) {
        if (end_input) EndInput();
        sending = false;
      }
    }
    if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Reply::kClosed;
      if (n > 0) {
        if (static_cast<std::size_t>(n) > max_output_bytes - output.size()) return Reply::kOutputLimit;
        output.append(buffer, static_cast<std::size_t>(n));
        if (complete(output)) return Reply::kComplete;
      }
    }
  }
}

ChildOutcome RunBoundedChild(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input, const ChildLimits& limits) {
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  BoundedChild child(program, args, {limits.cpu_seconds, limits.address_space_bytes});
  std::string output;
  const BoundedChild::Reply reply = child.Exchange(
      input, true, deadline, limits.max_output_bytes, [](std::string_view) { return false; }, output);
  std::optional<ChildOutcome> outcome;
  if (reply == BoundedChild::Reply::kClosed) outcome = child.WaitUntil(deadline);
  if (!outcome) {
    child.Kill();
    child.WaitUntil(Clock::time_point::max());
    outcome = ChildOutcome{reply == BoundedChild::Reply::kOutputLimit ? ChildOutcome::End::kOutputLimit
                                                                      : ChildOutcome::End::kDeadline,
                           0, {}};
  }
  outcome->output = std::move(output);
  return *outcome;
}

}  // namespace platform
