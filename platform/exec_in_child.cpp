#include "platform/exec_in_child.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

// The kernel's own struct for rt_sigaction.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

constexpr int kKernelSignals = 64;
constexpr int kFirstHostDescriptor = STDERR_FILENO + 1;

// Descriptors the host opened without close-on-exec stay with the host.
void CloseHostDescriptors(int descriptor_limit) {
  if (syscall(SYS_close_range, static_cast<unsigned>(kFirstHostDescriptor), ~0u, 0u) == 0) return;
  // Before Linux 5.9, or under a seccomp profile that denies close_range.
  for (int fd = kFirstHostDescriptor; fd < descriptor_limit; ++fd) syscall(SYS_close, fd);
}

}  // namespace

int ExecInChild(void* arg) {
  auto* start = static_cast<ChildStart*>(arg);
  // No handler of the host may run here, and nothing it ignores stays ignored.
  const KernelSigaction by_default{SIG_DFL, 0, nullptr, 0};
  for (int signal = 1; signal <= kKernelSignals; ++signal) {
    syscall(SYS_rt_sigaction, signal, &by_default, nullptr, sizeof(std::uint64_t));
  }
  const std::uint64_t no_signals = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals);
  const rlimit no_core{0, 0};
  const bool ready = syscall(SYS_dup2, start->channel, STDIN_FILENO) >= 0 &&
                     syscall(SYS_dup2, start->channel, STDOUT_FILENO) >= 0 &&
                     syscall(SYS_dup2, start->null_fd, STDERR_FILENO) >= 0 &&
                     syscall(SYS_prlimit64, 0, RLIMIT_CORE, &no_core, nullptr) == 0;
  if (ready) {
    CloseHostDescriptors(start->descriptor_limit);
    syscall(SYS_execve, start->program, start->argv, start->envp);
  }
  start->exec_errno = errno;
  syscall(SYS_exit_group, 127);
  return 127;
}

}  // namespace platform
