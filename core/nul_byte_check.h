#pragma once

#include <string>
#include <string_view>

namespace RAGLibrary {

// C interfaces (file systems, sockets, HTTP headers) stop at the first NUL
// byte, so a value holding one would silently name something else. Throws
// RagException "<what> holds a NUL byte: <value>" with every NUL shown as
// \x00 (the message stays a whole C string); with show_value false the value
// is left out (for secrets): "<what> holds a NUL byte".
void RequireNoNulByte(std::string_view value, std::string_view what, bool show_value = true);

// value with every NUL byte written as the four characters \x00.
std::string ShowNulBytes(std::string_view value);

}  // namespace RAGLibrary
