#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

namespace RAGLibrary {

// FIFO queue whose every operation holds the queue's own mutex. pop never
// waits: consumers poll and pace themselves. Moving a queue copies it, and
// every queue object has its own mutex.
template <typename T>
class ThreadSafeQueue {
 public:
  ThreadSafeQueue() = default;

  ThreadSafeQueue(const ThreadSafeQueue& other) {
    std::lock_guard<std::mutex> lock(other.mutex_);
    queue_ = other.queue_;
  }

  explicit ThreadSafeQueue(const std::vector<T>& vect) {
    for (const T& value : vect) queue_.push(value);
  }

  ThreadSafeQueue& operator=(const ThreadSafeQueue& other) {
    if (this == &other) return *this;
    std::scoped_lock lock(mutex_, other.mutex_);
    queue_ = other.queue_;
    return *this;
  }

  void push(const T& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push(value);
  }

  // A copy of the front element, removed from the queue; nullopt when empty.
  std::optional<T> pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    T value = queue_.front();
    queue_.pop();
    return std::optional<T>(std::move(value));
  }

  // A snapshot: an element leaves when a worker pops it, not when it is done.
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty()) queue_.pop();
  }

 private:
  // Guards queue_.
  mutable std::mutex mutex_;
  std::queue<T> queue_;
};

}  // namespace RAGLibrary
