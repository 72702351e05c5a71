#pragma once

#include <sys/resource.h>

namespace platform {

// Everything a new child needs to exec its program, prepared before it
// starts: it runs in its parent's memory (CLONE_VM) on a stack of its own
// until it execs, and may only make system calls.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  int channel;  // the child's standard input and output
  int null_fd;  // its standard error
  bool limit_cpu;
  rlimit cpu;
  bool limit_address_space;
  rlimit address_space;
  int exec_errno;  // set by the child when it could not exec
};

// The child's side of a clone: default signal dispositions, no signal
// blocked, its streams, its limits and no core dumps, no other descriptor,
// then exec. arg is a ChildStart. Built without sanitizer instrumentation:
// the sanitizers' bookkeeping would run in memory the parent shares.
int ExecInChild(void* arg);

}  // namespace platform
