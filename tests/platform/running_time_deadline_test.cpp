#include "platform/running_time_deadline.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::RunningTimeDeadline;
using Clock = RunningTimeDeadline::Clock;

// A clock and a CPU time the test moves by hand.
Clock::time_point fake_now{};
Clock::duration fake_cpu{};
const RunningTimeDeadline::TimeSources kFakeTime{[] { return fake_now; }, [] { return fake_cpu; }};

class RunningTimeDeadlineTest : public testing::Test {
 protected:
  void SetUp() override {
    fake_now = Clock::time_point{} + 1000h;
    fake_cpu = 5s;
  }
};

TEST_F(RunningTimeDeadlineTest, TimeTheThreadDidNotRunMovesTheDeadline) {
  // One turn that asked to wait 1 s, and what it then took.
  struct Case {
    const char* name;
    Clock::duration took;
    Clock::duration cpu;
    Clock::duration moved;
  };
  const Case cases[] = {
      {"waited_as_asked", 1s, 0s, 0s},
      {"woken_early", 200ms, 0s, 0s},  // never less than nothing
      {"stopped_in_its_wait", 41s, 0s, 40s},
      {"ran_on_the_cpu", 3s, 2s, 0s},
      {"partly_ran", 5s, 1s, 3s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point deadline = fake_now + 30s;
    RunningTimeDeadline running(deadline, kFakeTime);
    ASSERT_EQ(running.NextTurn(1000ms), 1000ms);
    fake_now += c.took;
    fake_cpu += c.cpu;
    running.NextTurn(1000ms);
    EXPECT_EQ(running.deadline() - deadline, c.moved);
    EXPECT_FALSE(running.LastLook());
  }
}

TEST_F(RunningTimeDeadlineTest, TimeBeforeTheFirstTurnCountsAsATurnThatAskedNoWait) {
  const Clock::time_point deadline = fake_now + 3s;
  RunningTimeDeadline running(deadline, kFakeTime);
  fake_now += 10s;  // stopped before it began to wait
  fake_cpu += 1s;
  EXPECT_EQ(running.NextTurn(1000ms), 1000ms);
  EXPECT_EQ(running.deadline() - deadline, 9s);
}

TEST_F(RunningTimeDeadlineTest, TurnsLastWhatIsLeftAtMost) {
  struct Case {
    const char* name;
    Clock::duration left;
    std::chrono::milliseconds turn;
    bool last_look;
  };
  const Case cases[] = {
      {"more_than_a_turn", 2500ms, 1000ms, false},
      {"less_than_a_turn", 400ms, 400ms, false},
      {"rounded_up", 400100us, 401ms, false},  // never a zero wait before the deadline
      {"at_the_deadline", 0s, 0ms, true},
      {"past_the_deadline", -5s, 0ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningTimeDeadline running(fake_now + c.left, kFakeTime);
    EXPECT_EQ(running.NextTurn(1000ms), c.turn);
    EXPECT_EQ(running.LastLook(), c.last_look);
  }
}

TEST_F(RunningTimeDeadlineTest, HostStoppedPastItsDeadlineHasItsTimeLeftWhenItGoesOn) {
  // A wait of 3 s whose first turn of 1 s took 41 s: stopped for 40 s in
  // it, the wait has 2 s left when it goes on, and then no more.
  RunningTimeDeadline running(fake_now + 3s, kFakeTime);
  ASSERT_EQ(running.NextTurn(1000ms), 1000ms);
  fake_now += 41s;
  EXPECT_EQ(running.NextTurn(1000ms), 1000ms);
  EXPECT_FALSE(running.LastLook());
  fake_now += 1s;
  EXPECT_EQ(running.NextTurn(1000ms), 1000ms);
  fake_now += 1s;
  EXPECT_EQ(running.NextTurn(1000ms), 0ms);
  EXPECT_TRUE(running.LastLook());
}

TEST_F(RunningTimeDeadlineTest, LastLookStaysAndTheDeadlineNoLongerMoves) {
  const Clock::time_point deadline = fake_now + 1s;
  RunningTimeDeadline running(deadline, kFakeTime);
  ASSERT_EQ(running.NextTurn(1000ms), 1000ms);
  fake_now += 1s;
  ASSERT_EQ(running.NextTurn(1000ms), 0ms);
  ASSERT_TRUE(running.LastLook());
  // Stopped during the last look: it stays the last, with no wait.
  fake_now += 100s;
  EXPECT_EQ(running.NextTurn(1000ms), 0ms);
  EXPECT_TRUE(running.LastLook());
  EXPECT_EQ(running.deadline(), deadline);
}

TEST_F(RunningTimeDeadlineTest, DeadlineAtTheClocksEndStaysThere) {
  RunningTimeDeadline running(Clock::time_point::max(), kFakeTime);
  ASSERT_EQ(running.NextTurn(1000ms), 1000ms);
  fake_now += 100s;
  EXPECT_EQ(running.NextTurn(1000ms), 1000ms);
  EXPECT_EQ(running.deadline(), Clock::time_point::max());
}

Clock::duration OwnCpuTime() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

TEST(RunningTimeDeadline, SystemTimeCountsTheCallingThreadsCpuOnly) {
  // A turn that asked for no wait sleeps 200 ms while another thread of the
  // process spins: the deadline moves by the sleep (less the little CPU this
  // thread spent), whatever the other thread spends.
  const Clock::time_point deadline = Clock::now() + 1h;
  RunningTimeDeadline running(deadline);
  std::atomic<bool> spin{true};
  std::thread spinner([&] {
    while (spin.load(std::memory_order_relaxed)) {
    }
  });
  const Clock::duration cpu_before = OwnCpuTime();
  ASSERT_EQ(running.NextTurn(0ms), 0ms);
  std::this_thread::sleep_for(200ms);
  running.NextTurn(0ms);
  const Clock::duration cpu = OwnCpuTime() - cpu_before;
  spin = false;
  spinner.join();
  EXPECT_GE(running.deadline() - deadline, 200ms - cpu);
  EXPECT_FALSE(running.LastLook());
}

}  // namespace
