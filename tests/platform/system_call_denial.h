#pragma once

// Makes one system call fail in this process, as an older kernel or a
// seccomp profile that does not know it would: a seccomp filter of classic
// BPF, no libseccomp.
//
// The filter holds for the rest of the process's life, on every thread, and
// for every process it starts: install it only in a process of its own (a
// GoogleTest death test, or a fork).
//
//   using When = quillmark_test::SystemCallDenial::When;
//   quillmark_test::DenySystemCall({SYS_close_range, ENOSYS});
//   quillmark_test::DenySystemCall({SYS_waitid, EINVAL, When::kFirstArgumentIs, P_PIDFD});
//   quillmark_test::DenySystemCall({SYS_clone, EINVAL, When::kFirstArgumentHasFlags, CLONE_PIDFD});
//   quillmark_test::DenySystemCall({SYS_close, quillmark_test::kEndTheProcess, When::kFirstArgumentAbove, 1024});

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillmark_test {

// The filter is written for x86_64's system call numbers and arguments.
#if defined(__x86_64__)
inline constexpr bool kCanDenySystemCalls = true;
#else
inline constexpr bool kCanDenySystemCalls = false;
#endif

// SystemCallDenial::error for a call that must never be made: the process
// ends (SIGSYS) when it is.
inline constexpr int kEndTheProcess = -1;

struct SystemCallDenial {
  enum class When {
    kAlways,
    // The low 32 bits of argument 0 equal argument (an int argument, such
    // as waitid's idtype).
    kFirstArgumentIs,
    // The low 32 bits of argument 0 have any bit of argument set (a flag
    // word, such as clone's flags on x86_64).
    kFirstArgumentHasFlags,
    // The low 32 bits of argument 0, unsigned, are above argument (a
    // descriptor number, such as close's).
    kFirstArgumentAbove,
  };
  long number;  // SYS_...
  int error;    // the errno the call fails with, or kEndTheProcess
  When when = When::kAlways;
  std::uint32_t argument = 0;
};

namespace system_call_denial_detail {

inline sock_filter Statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }

inline sock_filter Jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

}  // namespace system_call_denial_detail

// Installs the denial for this whole process. Calls of other architectures
// (32-bit x86 through int 0x80) and every other call go through. Throws
// std::system_error when the kernel refuses the filter, std::logic_error on
// an architecture other than x86_64.
inline void DenySystemCall(const SystemCallDenial& denial) {
  using namespace system_call_denial_detail;
  if (!kCanDenySystemCalls) throw std::logic_error("DenySystemCall knows x86_64 only");
#if defined(__x86_64__)
  constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#else
  constexpr std::uint32_t kArchitecture = 0;
#endif
  const bool on_argument = denial.when != SystemCallDenial::When::kAlways;
  // The last two instructions deny and allow; a jump counts from the
  // instruction after it.
  const std::size_t size = on_argument ? 8 : 6;
  const std::size_t deny = size - 2;
  const std::size_t allow = size - 1;
  std::vector<sock_filter> program;
  auto to = [&program](std::size_t target) { return static_cast<std::uint8_t>(target - program.size() - 1); };
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 0, to(allow)));
  program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(denial.number), 0, to(allow)));
  if (on_argument) {
    // Little-endian: the low half of argument 0 comes first.
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)));
    const std::uint16_t test = denial.when == SystemCallDenial::When::kFirstArgumentIs      ? BPF_JEQ
                               : denial.when == SystemCallDenial::When::kFirstArgumentAbove ? BPF_JGT
                                                                                            : BPF_JSET;
    program.push_back(Jump(BPF_JMP | test | BPF_K, denial.argument, to(deny), to(allow)));
  }
  program.push_back(Statement(BPF_RET | BPF_K, denial.error == kEndTheProcess
                                                  ? SECCOMP_RET_KILL_PROCESS
                                                  : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(denial.error) &
                                                                         SECCOMP_RET_DATA)));
  program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

  // Without privileges, a filter needs no_new_privs.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    throw std::system_error(errno, std::system_category(), "prctl(PR_SET_NO_NEW_PRIVS)");
  }
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // TSYNC: every thread of the process, not only this one.
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) != 0) {
    throw std::system_error(errno, std::system_category(), "seccomp(SECCOMP_SET_MODE_FILTER)");
  }
}

}  // namespace quillmark_test
