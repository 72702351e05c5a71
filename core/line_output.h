#pragma once

#include <string_view>

namespace RAGLibrary {

// Write text and a line end to standard output (PrintLine) or standard error
// (PrintErrorLine) as one unit: the lines of several threads never
// interleave, and a fork at any moment, even during a write, leaves nothing
// locked in the child. What the C library's stream still buffers goes out
// first, so lines keep their order with earlier output. The line goes
// straight to the file descriptor, whatever std::cout or std::cerr point to.
void PrintLine(std::string_view text);
void PrintErrorLine(std::string_view text);

// The fork child handler of the lines (loaders/process_set_up.cpp): the
// lock that orders them is made anew, free.
void UnlockLinesInForkChild();

}  // namespace RAGLibrary
