#pragma once

#include <string>

namespace RAGLibrary {

// Returns the whole content of filePath, byte for byte. On a stream failure
// (missing, unreadable, a directory) writes the failure's text to standard
// error and throws RagException with the same text. Reentrant.
std::string FileReader(const std::string& filePath);

}  // namespace RAGLibrary
