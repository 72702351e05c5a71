#pragma once

namespace RAGLibrary {

// What the process does when it ends while the library is at work: the one
// owner of the library's exit handler.
//
// The rule: a process that ends through exit() (a return from main, the end
// of the Python interpreter, sys.exit, an unhandled exception) while any of
// the library's worker threads runs, or a thread is inside a call that runs
// the workers without the interpreter lock, ends there and then: the C
// streams are flushed and the process leaves with _exit, with the status it
// was ending with. No static destructor or exit handler of a library then
// runs under a worker still inside it (poppler's globals, ONNX Runtime,
// libtorch, OpenSSL's cleanup, curl). When nothing of the library is at
// work, the handler returns and the exit goes on as usual (every static
// destructor, LeakSanitizer's check in sanitized builds). Waits the library
// documents stay as they are: a loader's destructor, run while the
// interpreter ends, waits for its workers; a call holding the interpreter
// lock delays the interpreter's end until it returns.
//
// Order: exit handlers run in the reverse order of their registration, so
// the handler must be registered after everything that a worker may use.
// Install registers it while the library loads (after the libraries the
// library depends on, and after the set-up it makes at load); what is
// registered later (a library loaded after this one, a function-local
// static a library makes lazily, such as poppler's while it reads a page)
// would run before it. So a host registers it once more as its last step
// before exit() with TakeFirstPlace: the Python module does so at the very
// end of the interpreter's finalisation, when no Python code runs any more.
// Only a lazy static that a worker finishes making between that moment and
// exit()'s first handler, microseconds later, would still come first.
//
// Thread-safe. Nothing here is ever destroyed.
class ProcessExit {
 public:
  // Registers the exit handler; called once by ProcessSetUp while the
  // library loads.
  static void Install();
  // Registers the handler again, so that it runs before every exit handler
  // registered so far. A host calls it once, as the last step before it
  // exits; later calls are ignored.
  static void TakeFirstPlace();

  // The fork child handler (loaders/process_set_up.cpp): the parent's
  // workers are not in the child, so only the forking thread's own work
  // stays counted.
  static void ResetInForkChild();

  // The handler decides once: with work held, the process leaves at once;
  // with none, the exit goes on, and from then on nothing of the library
  // may begin work beside it. A thread that would take Work then (a daemon
  // thread that let go of the interpreter lock just before the interpreter
  // ended, and enters a pool call only now) parks for good before it takes
  // any (core/park_for_good.h), and the exit goes on without it. The thread
  // that runs the exit may still begin work from a later exit handler, and
  // its work's workers with it.

  class WorkerStart;

  // Held by a worker thread for its whole life, and by a thread for the
  // whole of a call whose workers run without the interpreter lock.
  class Work {
   public:
    Work();
    // A worker's Work, which takes over the count its starter made, so
    // that it was counted from before the thread began.
    explicit Work(WorkerStart&& start);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
  };

  // Made by the thread that starts a worker that holds Work for its whole
  // life, before it starts it, and handed to that worker's Work: the worker
  // counts as work from the start on, so the process never runs its exit
  // work while the new thread is on its way to its first line. Counts for
  // the process, not for the starting thread, and is dropped in a fork
  // child (where the worker does not exist). Given back when dropped
  // without a Work having taken it over (the start failed).
  class WorkerStart {
   public:
    WorkerStart();
    ~WorkerStart();
    WorkerStart(WorkerStart&& other) noexcept;
    WorkerStart(const WorkerStart&) = delete;
    WorkerStart& operator=(const WorkerStart&) = delete;
    WorkerStart& operator=(WorkerStart&&) = delete;

   private:
    friend class Work;
    bool counted_ = true;
    // The process that counted it: in another one the count is gone.
    unsigned long fork_count_;
  };

  // Whether any Work is held in this process.
  static bool AnyWork();
};

}  // namespace RAGLibrary
