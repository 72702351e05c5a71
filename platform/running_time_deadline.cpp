#include "platform/running_time_deadline.h"

#include <time.h>

#include <algorithm>

namespace platform {

namespace {

using Clock = RunningTimeDeadline::Clock;

Clock::time_point SteadyNow() { return Clock::now(); }

// The CPU time the calling thread has used (user and system); zero where it
// cannot be read, which leaves every turn's whole length as time not run
// beyond the wait asked.
Clock::duration ThreadCpuTime() {
  timespec used{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) != 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(used.tv_sec) +
                                                     std::chrono::nanoseconds(used.tv_nsec));
}

}  // namespace

const RunningTimeDeadline::TimeSources RunningTimeDeadline::kSystemTime{&SteadyNow, &ThreadCpuTime};

RunningTimeDeadline::RunningTimeDeadline(Clock::time_point deadline, const TimeSources& time)
    : time_(time), deadline_(deadline), turn_started_(time.now()), turn_cpu_(time.thread_cpu()) {}

std::chrono::milliseconds RunningTimeDeadline::NextTurn(std::chrono::milliseconds most) {
  if (!last_look_) {
    const auto not_running = (time_.now() - turn_started_) - (time_.thread_cpu() - turn_cpu_) - turn_asked_;
    // A deadline at the clock's end stays there rather than wrap.
    if (not_running > Clock::duration::zero()) {
      deadline_ = deadline_ < Clock::time_point::max() - not_running ? deadline_ + not_running
                                                                       : Clock::time_point::max();
    }
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - time_.now());
  if (left.count() <= 0) last_look_ = true;
  turn_asked_ = last_look_ ? std::chrono::milliseconds(0) : std::min(left, most);
  turn_started_ = time_.now();
  turn_cpu_ = time_.thread_cpu();
  return turn_asked_;
}

}  // namespace platform
