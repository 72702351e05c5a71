/*
 * Wraps ONNX Runtime sessions so that construction, each run and in-process destruction happen
 * inside a gate the fork handlers hold, and stamps each session with the fork count of the process
 * that made it. In a forked child, a session inherited from the parent refuses to run, and its
 * destructor pushes its environment and session onto a lock-free list instead of freeing them. The
 * three free functions pass the process's fork hooks (prepare, parent, child) on to the gate.
 */
#include "platform/onnx_runtime.h"

#include <atomic>
#include <utility>

#include "core/fork_count.h"
#include "core/rag_exception.h"

namespace platform {

namespace {

RAGLibrary::ForkGate onnx_runtime_calls("ONNX Runtime");

// Sessions of an ancestor process that a child let go of, never freed; kept
// reachable from set_aside, so that leak checkers do not report them.
struct SetAside {
  std::unique_ptr<Ort::Env> env;
  std::unique_ptr<Ort::Session> session;
  SetAside* next;
};
std::atomic<SetAside*> set_aside{nullptr};

}  // namespace

OrtCall::OrtCall() : call_(onnx_runtime_calls) {}

OrtModelSession::OrtModelSession(const std::string& path) : path_(path), made_in_(RAGLibrary::ForkCount()) {
  OrtCall call;
  env_ = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "NER");
  Ort::SessionOptions options;
  options.SetInterOpNumThreads(1);
  // The session is built from *env_, so the environment must exist first.
  session_ = std::make_unique<Ort::Session>(*env_, path_.c_str(), options);
}

OrtModelSession::~OrtModelSession() {
  // The session is also set aside when the gate reports it was busy at the fork.
  if (MadeInThisProcess() && !onnx_runtime_calls.BusyAtFork()) {
    OrtCall call;
    // The session goes before the environment it was made from.
    session_.reset();
    env_.reset();
    return;
  }
  auto* kept = new SetAside{std::move(env_), std::move(session_), set_aside.load(std::memory_order_relaxed)};
  // On failure, compare_exchange_weak reloads the current head into kept->next, so the push
  // retries until it lands even when other destructors push at the same time.
  while (!set_aside.compare_exchange_weak(kept->next, kept, std::memory_order_release)) {
  }
}

bool OrtModelSession::MadeInThisProcess() const { return made_in_ == RAGLibrary::ForkCount(); }

std::vector<Ort::Value> OrtModelSession::Run(const char* const* input_names, const Ort::Value* inputs,
                                             std::size_t input_count, const char* const* output_names,
                                             std::size_t output_count) {
  // The fork count differs once this process has forked since construction.
  if (!MadeInThisProcess()) {
    throw RAGLibrary::RagException("ONNX Runtime session of '" + path_ +
                                   "' was made by the parent of this forked process, whose threads it needs: "
                                   "load the model again in this process");
  }
  OrtCall call;
  return session_->Run(Ort::RunOptions{nullptr}, input_names, inputs, input_count, output_names, output_count);
}

void HoldOnnxRuntimeForFork(RAGLibrary::ForkDeadline deadline) { onnx_runtime_calls.HoldForFork(deadline); }

void ReleaseOnnxRuntimeAfterFork() { onnx_runtime_calls.ReleaseAfterFork(); }

void ResetOnnxRuntimeInForkChild() { onnx_runtime_calls.ResetInForkChild(); }

}  // namespace platform
