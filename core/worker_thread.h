#pragma once

#include <functional>
#include <future>

namespace RAGLibrary {

// Starts one of the library's worker threads on a stack of its own, mapped
// here and unmapped once the thread is joined, never one from glibc's cache.
//
// glibc hands a new thread a cached stack and frees that stack's blocks of
// thread-local storage (those of libraries loaded at run time, such as this
// one) only after it has given back the cache's lock. A fork in that moment
// copies the stack into the child's cache with its blocks already freed, and
// the child's next thread start on it frees them again ("double free or
// corruption"). A stack the caller provides never enters that cache, so a
// fork at any instant of a start leaves the child able to start threads, and
// a start never makes a fork wait.
//
// The future behaves as one of std::async(std::launch::async, ...): wait()
// and get() return once the thread has ended (get() rethrows what work
// threw), and the last copy of it to go joins the thread first. A forked
// child must never wait for, or drop, a future of its parent's threads.
// Throws std::system_error when the stack cannot be mapped or the thread
// cannot be started, as std::async does.
std::future<void> StartWorkerThread(std::function<void()> work);

}  // namespace RAGLibrary
