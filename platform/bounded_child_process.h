#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ChildOutcome {
  enum class End {
    kExited,           // code is its exit status
    kSignaled,         // code is the signal that ended it
    kReapedElsewhere,  // it ended, but the host took its status (SIGCHLD ignored, or a reaper of its own)
  };
  End end;
  int code = 0;
};

// A running program with one socket as its standard input and output and a
// pipe as its standard error, whose first bytes StartupErrors() gives. It
// inherits the environment and no other descriptor, and starts with default
// signal dispositions, no signal blocked and no core dumps.
//
// It runs in a process group of its own within the host's session: the
// signals a terminal sends to the host's process group (Ctrl-C, Ctrl-\,
// Ctrl-Z, hang-up) never reach it, and where the scheduler shares the CPU
// out by session (autogroups) it takes its part of the host's share, not a
// share of its own. A program that should end with its host watches its
// socket, whose other end closes however the host ends.
//
// A host that ignores SIGCHLD or reaps every child from a handler of its
// own can take the exit status (kReapedElsewhere). Where the kernel gives a
// pidfd that can be waited on, the child is signalled and waited for
// through it, and such a host can never make this object signal or wait
// for another process.
//
// Otherwise (older kernels, or a seccomp profile that denies the newer
// calls) it is signalled and waited for by its pid. The pid is signalled
// only while waitid shows the child unreaped and running and its socket
// has not hung up; once the socket has hung up (the child closes its end
// as it ends, before it can be reaped) the pid is never signalled again,
// and a child that closes its socket but runs on is left to end by itself.
// What is left, with a host that reaps children itself: should the child
// end while a process it started still holds its socket, and the host reap
// it and its pid go to a new process in the instant between the look and
// the kill, that process would be signalled; and waitid(P_PID), which takes
// the child's status so that no zombie is left, would take the status of a
// new child of this process that got the pid after the host reaped ours.
//
// The destructor kills the child if it still runs and waits a few seconds
// for it: no descriptor is left, and no zombie unless the child ran on
// past that time (the kernel could not end it, or by pid it had hung up).
//
// One thread uses an object at a time; several objects may start and run
// at once on different threads.
class BoundedChild {
 public:
  using Clock = std::chrono::steady_clock;

  // argv[0] of args is program. Throws RAGLibrary::RagException
  // "Cannot start <program>: <reason>" when the program cannot be run.
  BoundedChild(const std::string& program, const std::vector<std::string>& args);
  // The same for a caller that starts children under a lock: a program
  // that cannot be run leaves the object not Started, its descriptors
  // closed and only its exit left to take, which ThrowIfNotStarted waits
  // for (a few seconds at most) before it throws, after the caller's lock.
  // Nothing else may be asked of an object not Started.
  struct ThrowLater {};
  BoundedChild(const std::string& program, const std::vector<std::string>& args, ThrowLater);
  bool Started() const { return start_errno_ == 0; }
  // Throws "Cannot start <program>: <reason>" unless Started.
  void ThrowIfNotStarted();
  ~BoundedChild();
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  enum class Reply {
    kComplete,  // consume returned true
    kClosed,    // the child closed its output first
    kDeadline,  // the deadline came first
  };
  // Sends input while it passes what the child writes, chunk by chunk as
  // received, to consume, which returns true once the reply is whole. An
  // exception from consume passes through unchanged. The deadline counts
  // only time in which this process ran (RunningTimeDeadline), and at the
  // deadline what the child has written is still read before kDeadline is
  // the answer.
  Reply Exchange(std::string_view input, Clock::time_point deadline,
                 const std::function<bool(std::string_view chunk)>& consume);

  // Whether the child has written nothing that is still unread and has not
  // closed its end: false once it has ended, or said anything out of turn.
  bool Silent() const;

  // What the child has written to its standard error so far, read without
  // blocking: the first 4 KiB at most, trailing line ends trimmed. Meant
  // for the reason a program could not start, such as the dynamic loader's
  // "error while loading shared libraries" (exit status 127): a program
  // that writes more sends its standard error elsewhere once it runs. The
  // pipe holds what the kernel buffers (64 KiB by default); writes past
  // that fail (EAGAIN) rather than block the child.
  std::string StartupErrors();
  // Closes the standard error pipe, once the program has said it runs (it
  // has sent its standard error elsewhere): one descriptor fewer for the
  // child's life. StartupErrors then gives what it had read.
  void EndStartupErrors();

  // Ends the child's input: a child that reads until end of input stops.
  void EndInput();
  // SIGKILL for the child, unless its end is known already or, signalled
  // by pid, its socket has hung up.
  void Kill();
  // How the child ended once it has, or nullopt at the deadline. Throws
  // std::system_error should poll or waitid fail.
  std::optional<ChildOutcome> WaitUntil(Clock::time_point deadline);

  // Kills the child unless its end is known, and closes the descriptors
  // without waiting, as Abandon does: for a caller that has waited as long
  // as it will already. A child that still runs is left, a zombie of this
  // process once it ends.
  void CloseWithoutWaiting();

  // For a process forked from the one that started the child, from a
  // pthread_atfork child handler: closes this object's descriptors without
  // sending, signalling or waiting, and leaves it inert. Every later call,
  // the destructor included, touches no process and no descriptor:
  // Exchange returns kClosed and WaitUntil nullopt at once, StartupErrors
  // what it had read before. Async-signal-safe.
  void Abandon();

 private:
  // Takes the child's status if it has ended; nullopt while it runs.
  std::optional<ChildOutcome> Collect();
  // Sleeps until the child may have ended, a short slice at most.
  void Nap(Clock::time_point deadline, bool& woken_before);
  void KillByPid();
  // Whether the child's socket has hung up: the child has closed its end,
  // as it does when it ends (or each side has shut down its sending).
  // Known for good once seen.
  bool HungUp();
  void DropPidfd();

  // For a start that failed: the program and the reason.
  std::string program_;
  int start_errno_ = 0;
  pid_t pid_ = 0;
  // -1 when the kernel gave none or it cannot be waited on: then the pid.
  int pidfd_ = -1;
  int socket_ = -1;
  // The read end of the child's standard error, and what was read of it.
  int errors_ = -1;
  std::string startup_errors_;
  // Once known, how it ended: it is never signalled or waited for again.
  std::optional<ChildOutcome> outcome_;
  // Once true, its pid is never signalled again.
  bool hung_up_ = false;
  bool abandoned_ = false;
};

}  // namespace platform
