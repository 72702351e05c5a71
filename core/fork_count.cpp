#include "core/fork_count.h"

#include <atomic>

namespace RAGLibrary {

namespace {

// Constant-initialised: ready before any initialiser that reads it.
std::atomic<unsigned long> fork_count{0};

}  // namespace

unsigned long ForkCount() { return fork_count.load(std::memory_order_relaxed); }

void CountForkInChild() { fork_count.fetch_add(1, std::memory_order_relaxed); }

}  // namespace RAGLibrary
