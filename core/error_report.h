#pragma once

#include <string_view>

namespace RAGLibrary {

// Writes text and a line end to standard error as one unit, so lines from
// several worker threads never interleave, and a fork during the write leaves
// nothing locked in the child (see PrintErrorLine).
void ReportError(std::string_view text);

}  // namespace RAGLibrary
