#pragma once

#include <exception>
#include <string>

namespace RAGLibrary {

// The one exception type the toolkit throws for its own failures; library
// exceptions pass through unchanged. Python sees it as Quillmark.RagException.
class RagException : public std::exception {
 public:
  explicit RagException(const std::string& message) : message(message) {}

  // Valid as long as the exception object lives.
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

}  // namespace RAGLibrary
