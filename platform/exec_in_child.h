#pragma once

namespace platform {

// Everything a new child needs to exec its program, prepared before it
// starts: it runs in its parent's memory (CLONE_VM) on a stack of its own
// until it execs, and may only make system calls.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  int channel;  // the child's standard input and output
  int errors;   // its standard error
  // RLIMIT_NOFILE's soft limit in the parent: every descriptor it may have
  // opened is below it. Without close_range the child closes the open
  // descriptors that /proc/self/fd lists; every number below this limit is
  // closed one by one only when /proc cannot be read.
  int descriptor_limit;
  int exec_errno;  // set by the child when it could not exec
};

// The child's side of a clone: default signal dispositions, no signal
// blocked, a process group of its own, its streams, no core dumps, no other
// descriptor, then exec; a step that fails ends it with exec_errno set, as
// a failed exec does. arg is a ChildStart. Built without sanitizer
// instrumentation: the sanitizers' bookkeeping would run in memory the
// parent shares.
int ExecInChild(void* arg);

}  // namespace platform
