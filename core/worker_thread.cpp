#include "core/worker_thread.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace RAGLibrary {

namespace {

std::size_t RoundUpToPages(std::size_t size) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

// The stack and guard size glibc gives a thread started without attributes
// (the stack limit at start-up, or what pthread_setattr_default_np set), so
// a worker has the room it had on a stack of glibc's.
void DefaultStackAndGuard(std::size_t& stack, std::size_t& guard) {
  pthread_attr_t defaults;
  stack = 8u << 20;
  guard = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  if (pthread_getattr_default_np(&defaults) != 0) return;
  std::size_t size = 0;
  if (pthread_attr_getstacksize(&defaults, &size) == 0 && size != 0) stack = size;
  if (pthread_attr_getguardsize(&defaults, &size) == 0 && size != 0) guard = size;
  pthread_attr_destroy(&defaults);
}

class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> work) : work_(std::move(work)) {
    std::size_t stack = 0;
    DefaultStackAndGuard(stack, guard_);
    stack = RoundUpToPages(stack);
    guard_ = RoundUpToPages(guard_);
    mapped_ = stack + guard_;
    void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
      throw std::system_error(errno, std::generic_category(), "a worker thread's stack could not be mapped");
    }
    base_ = static_cast<char*>(mapping);
    // Stacks grow down: the guard is the lowest part, so an overflow faults
    // instead of running into the next mapping.
    int error = mprotect(base_, guard_, PROT_NONE) == 0 ? 0 : errno;
    pthread_attr_t attributes;
    if (error == 0) error = pthread_attr_init(&attributes);
    if (error == 0) {
      error = pthread_attr_setstack(&attributes, base_ + guard_, stack);
      if (error == 0) error = pthread_create(&thread_, &attributes, &Run, this);
      pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
      munmap(base_, mapped_);
      throw std::system_error(error, std::generic_category(), "a worker thread could not be started");
    }
  }

  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  ~WorkerThread() {
    Join();
    munmap(base_, mapped_);
  }

  // Waits for the thread's end; what its work threw is rethrown here.
  void Finish() {
    Join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static void* Run(void* self) {
    auto* thread = static_cast<WorkerThread*>(self);
    try {
      thread->work_();
    } catch (...) {
      thread->failure_ = std::current_exception();
    }
    return nullptr;
  }

  void Join() {
    if (joined_) return;
    pthread_join(thread_, nullptr);
    joined_ = true;
  }

  std::function<void()> work_;
  std::exception_ptr failure_;
  char* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t guard_ = 0;
  pthread_t thread_{};
  bool joined_ = false;
};

}  // namespace

std::future<void> StartWorkerThread(std::function<void()> work) {
  auto thread = std::make_shared<WorkerThread>(std::move(work));
  // A deferred task runs in whichever thread first waits on the future, and
  // is dropped with the future's last copy, which drops the thread: either
  // way the thread is joined before its stack is unmapped.
  return std::async(std::launch::deferred, [thread] { thread->Finish(); });
}

}  // namespace RAGLibrary
