#pragma once

#include <chrono>

namespace platform {

// A deadline for a wait on someone else (a child process, a server) that
// counts only the time in which the waiting thread was there to take the
// answer. Time in which this process did not run (stopped by Ctrl-Z,
// SIGSTOP or a debugger, or not scheduled) is no fault of the other side,
// which ran on or waited for us meanwhile: the deadline moves by it.
//
// The wait goes in turns: each NextTurn says how long the next wait may
// block. A turn that took longer than that plus the CPU time this thread
// spent in it is such time (never more: a wait woken early waited less than
// asked). Time from the object's making to the first turn counts as a turn
// that asked for no wait.
//
// Once the deadline has come, NextTurn gives turns of zero, the last look:
// what is waiting is still taken, without waiting for more, before the
// deadline is the answer. From then on the deadline stays where it is.
//
// One thread uses an object: the CPU time measured is the calling thread's.
class RunningTimeDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // Where the time comes from: the steady clock and this thread's CPU
  // time, or a test's own.
  struct TimeSources {
    Clock::time_point (*now)();
    Clock::duration (*thread_cpu)();
  };
  static const TimeSources kSystemTime;

  explicit RunningTimeDeadline(Clock::time_point deadline, const TimeSources& time = kSystemTime);

  // Settles the turn before it (moving the deadline by the time this process
  // did not run in it), then starts one: how long its wait may block, the
  // time left rounded up to whole milliseconds and at most `most`; zero
  // once the deadline has come.
  std::chrono::milliseconds NextTurn(std::chrono::milliseconds most);
  // Whether the turn NextTurn started is the last look.
  bool LastLook() const { return last_look_; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  TimeSources time_;
  Clock::time_point deadline_;
  Clock::time_point turn_started_;
  Clock::duration turn_cpu_;
  std::chrono::milliseconds turn_asked_{0};
  bool last_look_ = false;
};

}  // namespace platform
