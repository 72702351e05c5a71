/*
 * Tests HtmlReaderMemoryBudget, a byte budget shared by concurrent pages. Reserve(n) waits until a
 * share fits and returns the amount granted, Release gives it back, and most_shares_at_once
 * reports the peak number of shares held together.
 */
#include "loaders/web/html_reader_memory_budget.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using WebLoader::HtmlReaderMemoryBudget;

TEST(HtmlReaderMemoryBudget, PagesTogetherNeverPassTheBudget) {
  HtmlReaderMemoryBudget budget(100);
  std::atomic<std::uint64_t> in_use{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> pages;
  for (int thread = 0; thread < 8; ++thread) {
    pages.emplace_back([&, thread] {
      for (int page = 0; page < 50; ++page) {
        // Requests range from 10 to 69 bytes, so several fit in 100 at once.
        const std::uint64_t granted = budget.Reserve(10 + (thread * 7 + page * 13) % 60);
        const std::uint64_t now = in_use += granted;
        std::uint64_t seen = most;
        // Raises the recorded peak to now if it is larger; on failure compare_exchange_weak
        // reloads seen and the loop retries.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        in_use -= granted;
        budget.Release(granted);
      }
    });
  }
  for (std::thread& page : pages) page.join();
  EXPECT_LE(most.load(), 100u);
  EXPECT_EQ(in_use.load(), 0u);
}

TEST(HtmlReaderMemoryBudget, PageLargerThanTheBudgetGetsTheWholeAlone) {
  HtmlReaderMemoryBudget budget(100);
  const std::uint64_t small = budget.Reserve(10);
  std::atomic<bool> granted{false};
  std::thread large([&] {
    // 1000 is more than the budget of 100, so this waits for the 10-byte share to be released and
    // then gets all 100.
    const std::uint64_t got = budget.Reserve(1000);
    granted = got == 100;
    budget.Release(got);
  });
  budget.Release(small);
  large.join();
  EXPECT_TRUE(granted);
}

TEST(HtmlReaderMemoryBudget, CountsTheSharesHeldAtOnce) {
  HtmlReaderMemoryBudget budget(100);
  const std::uint64_t first = budget.Reserve(30);
  const std::uint64_t second = budget.Reserve(30);
  // 30 + 30 + 30 = 90 fits in 100, so three shares are held at once.
  const std::uint64_t third = budget.Reserve(30);
  budget.Release(second);
  budget.Release(third);
  // 60 joins the first 30 (90 in all), so only two shares are held and the peak stays 3.
  budget.Release(budget.Reserve(60));
  budget.Release(first);
  EXPECT_EQ(budget.most_shares_at_once(), 3u);
}

}  // namespace
