#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "core/fork_gate.h"

namespace platform {

// The library's calls into ONNX Runtime, and the sessions it makes.
//
// ONNX Runtime takes process-wide locks of its own while it makes and frees
// environments and sessions (its environment, its logging, its operator
// registries) and within a run (its arena, its thread pools' queues, its
// one-time set-ups). A fork while one of the library's threads held one
// would leave it held in the child for ever. So every call of the library
// into ONNX Runtime (making or freeing a session with its environment, each
// run) is a step inside an OrtCall, which the fork's prepare handler waits
// for (core/fork_gate.h); a child forked while a step ran past the fork's
// bound refuses ONNX Runtime with RagException.
class OrtCall {
 public:
  // Throws RagException in a child forked while a step ran past the bound.
  OrtCall();
  OrtCall(const OrtCall&) = delete;
  OrtCall& operator=(const OrtCall&) = delete;

 private:
  RAGLibrary::ForkGate::Call call_;
};

// One model file's session, with its own environment, and the process that
// made it. A session's intra-op thread pool is threads of that process: in
// a forked child they do not exist, so a child never runs the session (its
// work would be handed to threads it does not have) and never frees it (that
// would join them for ever): it is set aside, and the child loads its own.
class OrtModelSession {
 public:
  // Loads the model at path, as one step; what ONNX Runtime throws
  // (Ort::Exception, "Load model from <path> failed:...") passes through.
  explicit OrtModelSession(const std::string& path);
  // Frees the session, as one step, in the process that made it; in
  // another it is only set aside.
  ~OrtModelSession();
  OrtModelSession(const OrtModelSession&) = delete;
  OrtModelSession& operator=(const OrtModelSession&) = delete;

  bool MadeInThisProcess() const;
  const std::string& path() const { return path_; }

  // One run, as one step. Throws RagException in a process other than the
  // one that made the session.
  std::vector<Ort::Value> Run(const char* const* input_names, const Ort::Value* inputs, std::size_t input_count,
                              const char* const* output_names, std::size_t output_count);

 private:
  std::string path_;
  unsigned long made_in_;  // the fork count (core/fork_count.h) of its process
  std::unique_ptr<Ort::Env> env_;
  std::unique_ptr<Ort::Session> session_;
};

// For the process's fork handlers (loaders/process_set_up.cpp).
void HoldOnnxRuntimeForFork(RAGLibrary::ForkDeadline deadline);
void ReleaseOnnxRuntimeAfterFork();
void ResetOnnxRuntimeInForkChild();

}  // namespace platform
