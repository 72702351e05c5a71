#include "bindings/worker_thread_state.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/fork_gate.h"
#include "loaders/process_set_up.h"

namespace {

// Set once by the module's init, before any worker runs.
PyInterpreterState* interpreter = nullptr;

// Held for each PyThreadState_New and PyThreadState_Delete of a kept state
// (the only moments a thread of ours holds CPython's thread-list lock
// without the GIL) and for each edit of the list of ended states; never
// while waiting for the GIL or running Python code. The fork's prepare step
// takes it.
struct SharedStates {
  std::timed_mutex mutex;
  // Guarded by mutex: the kept states of threads that have ended, not yet freed.
  std::list<PyThreadState*> ended;
};
// Never destroyed: a worker of a pool run by a daemon thread may end after
// the process's static destructors have run.
SharedStates& shared = *new SharedStates;
// Tells the threads with the GIL, without the lock, that shared.ended may
// hold something.
std::atomic<bool> any_ended{false};
// Counts the forks this process is a child of; moves only in the child's
// handler, which the forking thread runs alone.
std::atomic<std::uint64_t> forks_into_this_process{0};
bool held_for_fork = false;  // touched only by the forking thread

// The state this thread keeps, in a one-node list made with it, so that
// handing it over at the thread's end allocates nothing.
struct KeptState {
  std::list<PyThreadState*> node;

  ~KeptState() {
    if (node.empty()) return;
    std::lock_guard<std::timed_mutex> lock(shared.mutex);
    shared.ended.splice(shared.ended.end(), node);
    any_ended.store(true);
  }
};

thread_local KeptState kept_state;

void HoldForFork(RAGLibrary::ForkDeadline deadline) { held_for_fork = RAGLibrary::LockBy(shared.mutex, deadline); }

void ReleaseAfterFork() {
  if (held_for_fork) shared.mutex.unlock();
  held_for_fork = false;
}

void ResetInForkChild() {
  forks_into_this_process.fetch_add(1);
  // CPython's own after-fork step, which runs after this, frees every thread
  // state but the forking thread's: the ended ones go with it.
  if (held_for_fork) {
    shared.ended.clear();
    shared.mutex.unlock();
  } else {
    // A thread that is not in this process held the lock, and may have been
    // editing the list: both are made anew, the old ones left as they are.
    new (&shared.ended) std::list<PyThreadState*>();
    new (&shared.mutex) std::timed_mutex();
  }
  any_ended.store(false);
  held_for_fork = false;
}

// The lock is held only for the instant of a PyThreadState_New or Delete,
// whose one wait is for CPython's thread-list lock, so the prepare step takes
// it well within the deadline. A thread stalled there past the deadline
// lets the fork go ahead without it (the fork never waits longer); such a
// child may then find CPython's thread-list lock held, and CPython's
// after-fork step, which takes that lock before it makes it anew, waits for
// ever, as it does for any thread that held that lock at a fork.
const DataLoader::ProcessSetUp::OuterLayer kForkHandlers{&HoldForFork, &ReleaseAfterFork, &ResetInForkChild};

}  // namespace

void WorkerThreadState::Install() {
  interpreter = PyThreadState_Get()->interp;
  DataLoader::ProcessSetUp::SetOuterLayer(&kForkHandlers);
}

void WorkerThreadState::KeepForThisThread() {
  if (!kept_state.node.empty() || PyGILState_GetThisThreadState() != nullptr) return;
  if (interpreter == nullptr || _Py_IsFinalizing()) return;
  std::list<PyThreadState*> node{nullptr};
  {
    std::lock_guard<std::timed_mutex> lock(shared.mutex);
    node.front() = PyThreadState_New(interpreter);
  }
  if (node.front() == nullptr) return;
  // PyThreadState_New has made it this thread's state for the PyGILState
  // API; pybind11's gil_scoped_acquire looks in its own key first, then
  // there. With a count above zero, neither ever deletes it.
  node.front()->gilstate_counter = 1;
  PYBIND11_TLS_REPLACE_VALUE(pybind11::detail::get_internals().tstate, node.front());
  kept_state.node.splice(kept_state.node.end(), node);
}

void WorkerThreadState::FreeEnded() noexcept {
  if (!any_ended.load() || _Py_IsFinalizing()) return;
  std::list<PyThreadState*> states;
  const std::uint64_t forks_before = forks_into_this_process.load();
  {
    std::lock_guard<std::timed_mutex> lock(shared.mutex);
    states.splice(states.end(), shared.ended);
    any_ended.store(false);
  }
  auto forked_meanwhile = [&] { return forks_into_this_process.load() != forks_before; };
  // What the threads kept (their threading.local values, their context) is
  // dropped only once their states are gone: its finalisers run Python code,
  // which may fork, and the child's CPython frees every thread state but the
  // forking thread's, one half cleared here included.
  std::vector<PyObject*> kept_values;
  kept_values.reserve(2 * states.size());
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyThreadState* state : states) {
    if (forked_meanwhile() || _Py_IsFinalizing()) break;
    kept_values.push_back(std::exchange(state->dict, nullptr));
    kept_values.push_back(std::exchange(state->context, nullptr));
    // What is left is empty for a thread that has returned from its calls.
    PyThreadState_Clear(state);
  }
  {
    std::lock_guard<std::timed_mutex> lock(shared.mutex);
    if (!forked_meanwhile() && !_Py_IsFinalizing()) {
      for (PyThreadState* state : states) PyThreadState_Delete(state);
    }
  }
  for (PyObject* kept : kept_values) Py_XDECREF(kept);
  PyErr_Restore(type, value, traceback);
}

OverrideCallGil::OverrideCallGil() {
  WorkerThreadState::KeepForThisThread();
  RunOrPark([this] { gil_.emplace(); });
  WorkerThreadState::FreeEnded();
}
