#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Limits the kernel keeps on a child from its first instruction.
struct ProcessLimits {
  // RLIMIT_CPU: the kernel ends the child with SIGXCPU when it has used
  // this much CPU time.
  std::optional<std::uint32_t> cpu_seconds;
  // RLIMIT_AS: allocations past it fail in the child.
  std::optional<std::uint64_t> address_space_bytes;
};

struct ChildOutcome {
  enum class End {
    kExited,           // code is its exit status
    kSignaled,         // code is the signal that ended it
    kReapedElsewhere,  // it ended, but the host took its status (SIGCHLD ignored, or a reaper of its own)
    kDeadline,         // killed at the deadline
    kOutputLimit,      // killed for writing more than max_output_bytes
  };
  End end;
  int code = 0;
  std::string output;
};

// A running program with one socket as its standard input and output,
// standard error on /dev/null, under ProcessLimits. It inherits the
// environment and no other descriptor, and starts with default signal
// dispositions, no signal blocked and no core dumps.
//
// The child is signalled and waited for through a pidfd, so a host that
// ignores SIGCHLD or reaps every child from a handler of its own can take
// its exit status (kReapedElsewhere) but never make this object signal or
// wait for another process. The destructor kills the child if it still
// runs and waits for it: no zombie and no descriptor is left.
//
// One thread uses an object at a time; several objects may start and run
// at once on different threads.
class BoundedChild {
 public:
  using Clock = std::chrono::steady_clock;

  // argv[0] of args is program. Throws RAGLibrary::RagException
  // "Cannot start <program>: <reason>" when the program cannot be run.
  BoundedChild(const std::string& program, const std::vector<std::string>& args, const ProcessLimits& limits);
  ~BoundedChild();
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  enum class Reply {
    kComplete,     // complete(output) held
    kClosed,       // the child closed its output first
    kDeadline,     // the deadline came first
    kOutputLimit,  // output would have passed max_output_bytes
  };
  // Sends input (then ends the child's input when end_input) while it
  // appends what the child writes to output, until one of the Reply cases.
  // complete is asked after each read with all of output so far.
  Reply Exchange(std::string_view input, bool end_input, Clock::time_point deadline, std::size_t max_output_bytes,
                 const std::function<bool(std::string_view output)>& complete, std::string& output);

  // Ends the child's input: a child that reads until end of input stops.
  void EndInput();
  void Kill();
  // How the child ended once it has, or nullopt at the deadline.
  std::optional<ChildOutcome> WaitUntil(Clock::time_point deadline);

 private:
  int socket_ = -1;
  int pidfd_ = -1;
  bool waited_ = false;
};

struct ChildLimits {
  std::uint32_t cpu_seconds;
  std::optional<std::uint64_t> address_space_bytes;
  // Wall-clock time from the start: past it the child is killed (SIGKILL).
  std::chrono::milliseconds deadline;
  // Output bytes kept: past them the child is killed.
  std::size_t max_output_bytes;
};

// Runs program once: input on its standard input (ended after it), its
// standard output collected until it closes it, then waits for it; kills
// it at the deadline or past max_output_bytes. Throws as BoundedChild.
ChildOutcome RunBoundedChild(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input, const ChildLimits& limits);

}  // namespace platform
