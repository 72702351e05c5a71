#include "platform/exec_in_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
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

// The kernel's own record of getdents64: d_ino, d_off, d_reclen, d_type, d_name.
constexpr std::size_t kDirentLengthAt = 16;
constexpr std::size_t kDirentNameAt = 19;
// Records are 8-byte aligned, so d_reclen is 2-byte aligned.
using DirentLength __attribute__((may_alias)) = unsigned short;

// name as a descriptor number, or -1 when it is not one ("." and "..").
int DescriptorNamed(const char* name) {
  if (*name == '\0') return -1;
  int fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || fd > (INT_MAX - 9) / 10) return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Closes the open descriptors from 3 up that /proc/self/fd lists, but not
// listing itself. Reads the folder from the start again until a pass closes
// nothing, since closing may change what is left to read. False when the
// folder cannot be read through (no /proc).
bool CloseListedDescriptors() {
  const long listing = syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char entries[2048];
  bool closed_any = true;
  bool read_through = true;
  while (closed_any && read_through) {
    closed_any = false;
    if (syscall(SYS_lseek, listing, 0, SEEK_SET) != 0) {
      read_through = false;
      break;
    }
    long size;
    while ((size = syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
      for (long at = 0; at < size;) {
        const char* entry = entries + at;
        const auto length = *reinterpret_cast<const DirentLength*>(entry + kDirentLengthAt);
        if (length == 0) {  // not a record the kernel writes
          syscall(SYS_close, listing);
          return false;
        }
        const int fd = DescriptorNamed(entry + kDirentNameAt);
        if (fd >= kFirstHostDescriptor && fd != listing) {
          syscall(SYS_close, fd);
          closed_any = true;
        }
        at += length;
      }
    }
    if (size < 0) read_through = false;
  }
  syscall(SYS_close, listing);
  return read_through;
}

// Descriptors the host opened without close-on-exec stay with the host.
void CloseHostDescriptors(int descriptor_limit) {
  if (syscall(SYS_close_range, static_cast<unsigned>(kFirstHostDescriptor), ~0u, 0u) == 0) return;
  // Before Linux 5.9, or under a seccomp profile that denies close_range:
  // the open ones as /proc lists them, else every one the host may have.
  if (CloseListedDescriptors()) return;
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
  const rlimit no_core{0, 0};
  // A process group of its own: the signals a terminal sends to the host's
  // process group (Ctrl-C, Ctrl-Z, hang-up) never reach the child. Not a
  // session of its own: where the scheduler shares the CPU out by session
  // (autogroups), each child would weigh as much as the host's whole
  // session and starve the host's threads when the cores are busy.
  const bool ready = syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, sizeof no_signals) == 0 &&
                     syscall(SYS_setpgid, 0, 0) == 0 && syscall(SYS_dup2, start->channel, STDIN_FILENO) >= 0 &&
                     syscall(SYS_dup2, start->channel, STDOUT_FILENO) >= 0 &&
                     syscall(SYS_dup2, start->errors, STDERR_FILENO) >= 0 &&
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
