#pragma once

#include "core/fork_gate.h"

namespace DataLoader {

// The library's one-time set-up of the process, and the one owner of its
// fork handlers. A single instance is made while libQuillmarkLib.so loads
// (before `import Quillmark` returns, and before a native program's main):
// everything a worker thread could otherwise set up lazily behind a
// function-local static or a once-flag (the HTML readers and their
// registry, Beast's tables, curl, ICU's normaliser, the regular expressions
// of the string utilities) is made then, so a fork by another thread never
// copies it half made and leaves the child waiting on it for ever. poppler's set-up, which
// costs a few milliseconds, stays lazy but runs inside a call the fork
// handlers wait for (platform/pdf_document.h). Last, it registers the
// process's exit handler (core/process_exit.h), after every exit handler
// that set-up registered.
//
// The handlers, installed once, in this order:
//   prepare  waits for its turn: forks of two threads at once take turns,
//            since glibc runs their prepare handlers side by side (a second
//            fork waits for the first, at most that fork's own bound plus
//            the fork itself). Then it lets the forking thread's OpenMP
//            pool go (core/openmp_fork.h), and takes, in this order: the
//            outer layer's locks (the Python bindings' thread states, when
//            the module is loaded); the HTML readers' start lock, then their
//            registry's lock; the readers' memory budget; the OpenAI
//            client's creation lock; the PDF library's count, then every
//            call into poppler (exclusive); every call into ONNX Runtime
//            (exclusive); every call into OpenSSL (exclusive); every entry
//            into OpenMP's critical section (exclusive). It never takes the
//            lock of the output lines: a write to a full pipe may block for
//            ever, and the library's worker threads start on stacks of
//            their own, so their starts need no place here
//            (core/worker_thread.h). It waits kForkWaitBound in all for
//            those, one deadline for every lock, on the monotonic clock
//            (core/fork_gate.h): a lock still held then is left, and the
//            child does not trust what it guards. A reader's start still
//            under way leaves its few descriptors unknown to the child (they
//            keep that reader of the parent's alive while the child lives);
//            a registry whose lock was held makes the child refuse web pages
//            (RagException); the budget starts anew all the same; an OpenAI
//            client not yet made is not the child's; poppler, ONNX Runtime,
//            OpenSSL and OpenMP's critical section, when one was under way,
//            are refused in the child (RagException).
//   parent   gives back what it took, in the reverse order, then the turn.
//   child    counts the fork (the loaders' workers, and the sessions and
//            lock holders of objects made before it, become the parent's,
//            and the exit handler counts only this thread's work), frees
//            the output lines' lock, then resets and gives back the
//            rest: the registry (the parent's readers let go), the budget
//            (the parent's pages forgotten), the OpenAI client (a free
//            request lock and connections of its own), poppler's calls and
//            the PDF count, ONNX Runtime's calls, OpenSSL's calls, OpenMP's
//            critical section, the outer layer, and last the turn.
// A lock added to the library that a fork could copy held takes its place
// in that order, taken by the deadline; a lock must never be taken while
// one later in it is held.
class ProcessSetUp {
 public:
  ProcessSetUp();
  ProcessSetUp(const ProcessSetUp&) = delete;
  ProcessSetUp& operator=(const ProcessSetUp&) = delete;

 // The fork handlers of a layer above the library, which takes the first
  // place in the order: its prepare runs first (with the one deadline), its
  // parent and child last. Set once, before the layer's threads start.
  struct OuterLayer {
    void (*prepare)(RAGLibrary::ForkDeadline deadline);
    void (*parent)();
    void (*child)();
  };
  static void SetOuterLayer(const OuterLayer* layer);

 private:
  static void Prepare();
  static void Parent();
  static void Child();
};

}  // namespace DataLoader
