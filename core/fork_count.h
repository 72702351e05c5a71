#pragma once

namespace RAGLibrary {

// Forks that led to this process: each fork child counts one more in its own
// copy, in the fork's child handler, before any other code of the child runs.
// An object notes the count when it is made, so another count means it was
// made by an ancestor, whose threads do not exist here (a pid could be reused
// by a descendant; this count cannot).
unsigned long ForkCount();

// For the fork's child handler (loaders/process_set_up.cpp) only.
void CountForkInChild();

}  // namespace RAGLibrary
