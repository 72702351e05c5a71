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
#include <climits>
#include <cstdint>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "platform/exec_in_child.h"
#include "platform/running_time_deadline.h"

// glibc's own entry point: the sanitizers intercept clone(), and their
// bookkeeping for a new process would run in memory the child shares with us.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
extern char** environ;

namespace platform {

namespace {

using Clock = BoundedChild::Clock;
using std::chrono::milliseconds;

constexpr std::size_t kChildStackBytes = 64 * 1024;
// What StartupErrors keeps of the child's standard error: a dynamic
// loader's reason for not starting a program is a line or two.
constexpr std::size_t kStartupErrorsBytes = 4096;
// Without a pidfd nothing wakes us when the child ends: its status is
// looked for this often.
constexpr milliseconds kPidWaitSlice{10};
// Waiting on a pidfd wakes when the child ends; the slice only bounds a sleep.
constexpr milliseconds kPidfdWaitSlice{1000};
// An exchange waits in turns of at most this, each measured for time in
// which this process did not run.
constexpr milliseconds kExchangeTurn{1000};
// How long the destructor waits for a killed child. SIGKILL ends a child at
// once unless it is stuck in the kernel (an uninterruptible wait on a dead
// file system, say); the destructor does not hang with it.
constexpr std::chrono::seconds kKilledChildWait{3};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Every descriptor this process may open is below it (Linux keeps the
// limit within fs.nr_open).
int DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return INT_MAX;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // stays -1 on kernels before 5.2, which ignore CLONE_PIDFD
};

// One clone; pid -1 with errno set when it fails.
Spawned Clone(ChildStart& start, std::byte* stack_top, int pidfd_flag) {
  Spawned started;
  started.pid = __clone(&ExecInChild, stack_top, CLONE_VM | CLONE_VFORK | pidfd_flag | SIGCHLD, &start,
                        pidfd_flag != 0 ? &started.pidfd : nullptr);
  return started;
}

// The child, with a pidfd where the kernel gives one; pid -1 with errno set
// when it could not be started.
Spawned Start(ChildStart& start) {
  auto stack = std::make_unique<std::byte[]>(kChildStackBytes);
  auto* top = reinterpret_cast<std::byte*>(reinterpret_cast<std::uintptr_t>(stack.get() + kChildStackBytes) &
                                           ~std::uintptr_t{15});
  // Signals wait until the child has its own dispositions; CLONE_VFORK holds
  // this thread until the child has exec'd or exited.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  Spawned started = Clone(start, top, CLONE_PIDFD);
  // A seccomp profile that does not know CLONE_PIDFD denies it.
  if (started.pid < 0 && (errno == EINVAL || errno == EPERM || errno == ENOSYS)) started = Clone(start, top, 0);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return started;
}

// Whether the kernel can wait on pidfd (Linux 5.4 and later, and no seccomp
// profile denying it). Before 5.3 a pidfd cannot even be polled: poll
// returns at once. A child the host has reaped already fails it too: its
// pid tells as much.
bool CanWaitOn(int pidfd) {
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 &&
         errno == EINTR) {
  }
  return rc == 0;
}

int MillisecondsLeft(Clock::time_point deadline, milliseconds most) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, most.count()));
}

}  // namespace

BoundedChild::BoundedChild(const std::string& program, const std::vector<std::string>& args)
    : BoundedChild(program, args, ThrowLater{}) {
  ThrowIfNotStarted();
}

BoundedChild::BoundedChild(const std::string& program, const std::vector<std::string>& args, ThrowLater) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ThrowCannotStart(program, errno);
  Descriptor ours(AboveStandardStreams(pair[0]));
  Descriptor theirs(AboveStandardStreams(pair[1]));
  // Non-blocking at both ends: neither side ever waits on the other.
  int errors[2];
  if (pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) ThrowCannotStart(program, errno);
  Descriptor errors_read(AboveStandardStreams(errors[0]));
  Descriptor errors_write(AboveStandardStreams(errors[1]));
  if (ours.get() < 0 || theirs.get() < 0 || errors_read.get() < 0 || errors_write.get() < 0) {
    ThrowCannotStart(program, errno);
  }

  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ChildStart start{};
  start.program = program.c_str();
  start.argv = argv.data();
  start.envp = environ;
  start.channel = theirs.get();
  start.errors = errors_write.get();
  start.descriptor_limit = DescriptorLimit();

  const Spawned started = Start(start);
  if (started.pid < 0) ThrowCannotStart(program, errno);
  pid_ = started.pid;
  pidfd_ = started.pidfd;
  if (pidfd_ >= 0 && !CanWaitOn(pidfd_)) DropPidfd();
  if (start.exec_errno != 0) {
    // It has exited already: only its status is left to take. The
    // descriptors close on the way out.
    program_ = program;
    start_errno_ = start.exec_errno;
    return;
  }
  socket_ = ours.Release();
  errors_ = errors_read.Release();
}

void BoundedChild::ThrowIfNotStarted() {
  if (Started()) return;
  try {
    WaitUntil(Clock::now() + kKilledChildWait);
  } catch (const std::system_error&) {
    // Its status cannot be taken: nothing more can be done for it.
  }
  ThrowCannotStart(program_, start_errno_);
}

BoundedChild::~BoundedChild() {
  if (abandoned_) return;
  if (!outcome_) {
    Kill();
    try {
      WaitUntil(Clock::now() + kKilledChildWait);
    } catch (const std::system_error&) {
      // Its status cannot be taken: nothing more can be done for it.
    }
    // Should it still run, it is left: a zombie of this process once it ends.
  }
  if (socket_ >= 0) close(socket_);
  if (errors_ >= 0) close(errors_);
  if (pidfd_ >= 0) close(pidfd_);
}

void BoundedChild::Abandon() {
  if (abandoned_) return;
  // close() only: this runs in a process forked from ours, before it execs.
  if (socket_ >= 0) close(socket_);
  if (errors_ >= 0) close(errors_);
  if (pidfd_ >= 0) close(pidfd_);
  socket_ = -1;
  errors_ = -1;
  pidfd_ = -1;
  abandoned_ = true;
}

void BoundedChild::CloseWithoutWaiting() {
  if (abandoned_) return;
  Kill();
  Abandon();
}

void BoundedChild::DropPidfd() {
  // Forgotten before it is closed, as in EndStartupErrors.
  const int pidfd = pidfd_;
  pidfd_ = -1;
  close(pidfd);
}

bool BoundedChild::Silent() const {
  if (abandoned_ || outcome_) return false;
  pollfd unread{socket_, POLLIN, 0};
  int ready;
  while ((ready = poll(&unread, 1, 0)) < 0 && errno == EINTR) {
  }
  return ready == 0;
}

std::string BoundedChild::StartupErrors() {
  char buffer[kStartupErrorsBytes];
  while (errors_ >= 0 && startup_errors_.size() < kStartupErrorsBytes) {
    const ssize_t n = read(errors_, buffer, kStartupErrorsBytes - startup_errors_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing more yet (EAGAIN), or nothing more ever
    startup_errors_.append(buffer, static_cast<std::size_t>(n));
  }
  std::string text = startup_errors_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void BoundedChild::EndStartupErrors() {
  // Forgotten before it is closed: a fork in between leaves the child a
  // stray copy, never a number that another thread has opened since.
  const int errors = errors_;
  errors_ = -1;
  if (errors >= 0) close(errors);
}

void BoundedChild::EndInput() {
  if (!abandoned_) shutdown(socket_, SHUT_WR);
}

void BoundedChild::Kill() {
  if (abandoned_ || outcome_) return;
  if (pidfd_ >= 0) {
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0u) == 0) return;
    if (errno == ESRCH) return;  // it has ended already
    // Before Linux 5.1, or denied by a seccomp profile.
  }
  KillByPid();
}

// Once the host has reaped the child, its pid may name any process. A pid
// is signalled only while waitid shows it unreaped and running, and its
// socket has not hung up since: the child closes its descriptors as it
// ends, before it can be reaped, so a socket still open then means a child
// that had not ended (unless a process it started holds the socket).
void BoundedChild::KillByPid() {
  siginfo_t info{};
  int rc;
  while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
  }
  if (rc < 0) {
    // ECHILD: the host reaped it (SIGCHLD ignored, or a reaper of its own).
    if (errno == ECHILD) outcome_ = ChildOutcome{ChildOutcome::End::kReapedElsewhere};
    return;
  }
  // A zombie (si_pid set) needs no signal, nor a child that has hung up.
  if (info.si_pid == 0 && !HungUp()) kill(pid_, SIGKILL);
}

bool BoundedChild::HungUp() {
  if (!hung_up_) {
    pollfd hangup{socket_, 0, 0};
    int ready;
    while ((ready = poll(&hangup, 1, 0)) < 0 && errno == EINTR) {
    }
    // A socket that cannot be polled tells nothing: taken as hung up.
    hung_up_ = ready != 0;
  }
  return hung_up_;
}

std::optional<ChildOutcome> BoundedChild::Collect() {
  siginfo_t info{};
  int rc;
  while (true) {
    rc = pidfd_ >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG)
                     : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
    if (rc == 0 || errno == ECHILD) break;
    if (errno == EINTR) continue;
    // The pidfd can no longer be waited on (a seccomp profile installed
    // since the start): the pid still can.
    if (pidfd_ < 0) throw std::system_error(errno, std::system_category(), "waitid");
    DropPidfd();
  }
  if (rc < 0) return ChildOutcome{ChildOutcome::End::kReapedElsewhere};
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return ChildOutcome{ChildOutcome::End::kExited, info.si_status};
  return ChildOutcome{ChildOutcome::End::kSignaled, info.si_status};
}

void BoundedChild::Nap(Clock::time_point deadline, bool& woken_before) {
  // A pidfd is readable once the child has ended; without one, the socket
  // hangs up once the child has closed its end, as it does when it ends.
  // Either wakes at once ever after: once it has woken us without the
  // status being there (a child that closed its socket but runs on, or a
  // debugger holding the status back), this only sleeps short slices.
  const bool on_pidfd = pidfd_ >= 0 && !woken_before;
  pollfd wake{-1, 0, 0};
  if (on_pidfd) wake = {pidfd_, POLLIN, 0};
  if (pidfd_ < 0 && !woken_before) wake = {socket_, 0, 0};
  const int ready = poll(&wake, 1, MillisecondsLeft(deadline, on_pidfd ? kPidfdWaitSlice : kPidWaitSlice));
  if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
  if (ready > 0) woken_before = true;
  if (wake.fd == socket_ && (wake.revents & POLLHUP) != 0) hung_up_ = true;
}

std::optional<ChildOutcome> BoundedChild::WaitUntil(Clock::time_point deadline) {
  if (abandoned_) return std::nullopt;
  bool woken_before = false;
  while (!outcome_) {
    outcome_ = Collect();
    if (outcome_ || Clock::now() >= deadline) break;
    Nap(deadline, woken_before);
  }
  return outcome_;
}

BoundedChild::Reply BoundedChild::Exchange(std::string_view input, Clock::time_point deadline,
                                           const std::function<bool(std::string_view)>& consume) {
  if (abandoned_) return Reply::kClosed;
  std::size_t sent = 0;
  bool sending = !input.empty();
  // Time in which this process did not run is no fault of the child's,
  // which ran on or waited for us meanwhile; at the deadline what the child
  // has written is still read, without waiting for more.
  RunningTimeDeadline running(deadline);
  char buffer[1 << 16];
  while (true) {
    const milliseconds wait = running.NextTurn(kExchangeTurn);
    const bool last_look = running.LastLook();
    pollfd ready{socket_, static_cast<short>(POLLIN | (sending && !last_look ? POLLOUT : 0)), 0};
    const int count = poll(&ready, 1, static_cast<int>(wait.count()));
    if (count < 0 && errno != EINTR) throw std::system_error(errno, std::system_category(), "poll");
    if (count <= 0) {
      if (last_look) return Reply::kDeadline;
      continue;
    }
    if ((ready.revents & POLLHUP) != 0) hung_up_ = true;
    if (sending && !last_look && (ready.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - sent, 1 << 20);
      const ssize_t n = send(socket_, input.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A child that stops reading has ended or will: its output tells why.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) sending = false;
    }
    if ((ready.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Reply::kClosed;
      if (n > 0 && consume(std::string_view(buffer, static_cast<std::size_t>(n)))) return Reply::kComplete;
      if (last_look && n < 0) return Reply::kDeadline;
    }
  }
}

}  // namespace platform
