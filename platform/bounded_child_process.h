#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ChildLimits {
  // RLIMIT_CPU: the kernel ends the child with SIGXCPU when it has used
  // this much CPU time.
  std::uint32_t cpu_seconds;
  // RLIMIT_AS, when set: allocations past it fail in the child.
  std::optional<std::uint64_t> address_space_bytes;
  // Wall-clock time from the start, kept by the caller: past it the child
  // is killed (SIGKILL).
  std::chrono::milliseconds deadline;
  // Output bytes kept: past them the child is killed.
  std::size_t max_output_bytes;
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

// Runs program with args (argv[0] is program), input on its standard input
// and its standard output collected, standard error on /dev/null, under
// limits, and waits for it. It inherits the environment and no other
// descriptor, and starts with default signal dispositions and no core
// dumps.
//
// The child is signalled and waited for through a pidfd, so a host that
// ignores SIGCHLD or reaps every child from a handler of its own can take
// its exit status (kReapedElsewhere) but never make this call signal or
// wait for another process. Whatever happens, the child has ended, no
// zombie of it is left and every descriptor is closed when this returns or
// throws.
//
// Throws RAGLibrary::RagException "Cannot start <program>: <reason>" when
// the program cannot be run. Safe to call from several threads at once.
ChildOutcome RunBoundedChild(const std::string& program, const std::vector<std::string>& args,
                             std::string_view input, const ChildLimits& limits);

}  // namespace platform
