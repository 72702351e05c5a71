#include "loaders/web/html_reader_memory_budget.h"

#include <algorithm>
#include <new>

namespace WebLoader {

std::uint64_t HtmlReaderMemoryBudget::Reserve(std::uint64_t bytes) {
  const std::uint64_t wanted = std::min(bytes, total_bytes_);
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  room_.wait(lock, [&] { return ticket == serving_ && wanted <= total_bytes_ - in_use_; });
  ++serving_;
  in_use_ += wanted;
  most_shares_ = std::max(most_shares_, ++shares_);
  // The next in turn may fit beside this one.
  room_.notify_all();
  return wanted;
}

void HtmlReaderMemoryBudget::Release(std::uint64_t granted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_use_ -= granted;
    --shares_;
  }
  room_.notify_all();
}

std::uint64_t HtmlReaderMemoryBudget::most_shares_at_once() {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_shares_;
}

void HtmlReaderMemoryBudget::ResetInForkChild(bool lock_held_by_prepare) {
  in_use_ = 0;
  shares_ = most_shares_ = 0;
  next_ticket_ = serving_ = 0;
  // Waiters of the parent have no thread here; the condition starts anew.
  new (&room_) std::condition_variable();
  if (lock_held_by_prepare) {
    mutex_.unlock();
  } else {
    // Its holder is not in this process.
    new (&mutex_) std::mutex();
  }
}

}  // namespace WebLoader
