#pragma once

#include <string>

namespace RAGLibrary {

// Returns the whole content of filePath, byte for byte. On a stream failure
// (missing, unreadable, a directory) writes the failure's text to standard
// error and throws RagException with the same text; a path holding a NUL byte
// is refused the same way ("File path holds a NUL byte: ..."). Reentrant.
std::string FileReader(const std::string& filePath);

}  // namespace RAGLibrary
