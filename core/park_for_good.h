#pragma once

namespace RAGLibrary {

// Stops the calling thread until the process ends: it blocks every signal
// (so that signals sent to the process go to a thread that can run their
// handlers) and sleeps, touching nothing more. For a thread that must not
// go on, once the interpreter or the process has begun to end, and cannot
// unwind either.
[[noreturn]] void ParkForGood() noexcept;

}  // namespace RAGLibrary
