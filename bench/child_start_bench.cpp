// Starting a child (BoundedChild, /bin/true, until it has ended) with
// close_range allowed and denied (as before Linux 5.9 or under a seccomp
// profile that does not know it), side by side, at the largest descriptor
// limit this process may set (fs.nr_open where it may raise its hard limit).
//
// Usage: child_start_bench [starts per side, default 200]

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/bounded_child_process.h"
#include "tests/platform/system_call_denial.h"

namespace {

using Clock = platform::BoundedChild::Clock;

// Raises RLIMIT_NOFILE as far as it goes; returns the soft limit then.
rlim_t RaiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t most = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> most;
  if (most > limit.rlim_max) {
    const rlimit raised{most, most};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return most;
  }
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Milliseconds per start, measured in a process of its own (the seccomp
// filter stays with it); negative when a start failed.
double MillisecondsPerStart(int starts, bool deny_close_range) {
  int result[2];
  if (pipe(result) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    if (deny_close_range) quillmark_test::DenySystemCall({SYS_close_range, ENOSYS});
    double milliseconds = -1;
    try {
      const auto start = Clock::now();
      for (int i = 0; i < starts; ++i) {
        platform::BoundedChild child("/bin/true", {"/bin/true"});
        const auto outcome = child.WaitUntil(Clock::now() + std::chrono::seconds(60));
        if (!outcome || outcome->end != platform::ChildOutcome::End::kExited || outcome->code != 0) {
          throw std::runtime_error("/bin/true did not exit 0");
        }
      }
      milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / starts;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    if (write(result[1], &milliseconds, sizeof milliseconds) != sizeof milliseconds) _exit(1);
    _exit(0);
  }
  close(result[1]);
  double milliseconds = -1;
  if (read(result[0], &milliseconds, sizeof milliseconds) != sizeof milliseconds) milliseconds = -1;
  close(result[0]);
  waitpid(pid, nullptr, 0);
  return milliseconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
  const rlim_t limit = RaiseDescriptorLimit();
  std::printf("descriptor limit %llu, %d starts of /bin/true per side\n", static_cast<unsigned long long>(limit),
              starts);
  const double allowed = MillisecondsPerStart(starts, false);
  const double denied = MillisecondsPerStart(starts, true);
  std::printf("close_range allowed: %.3f ms per start\n", allowed);
  std::printf("close_range denied:  %.3f ms per start\n", denied);
  std::printf("denied / allowed:    %.2f\n", denied / allowed);
  return allowed > 0 && denied > 0 ? 0 : 1;
}
