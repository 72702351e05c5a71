#pragma once

#include <string>

namespace platform {

// text with A-Z turned into a-z and every other byte as it was: for protocol
// names (URL schemes, content codings), which are ASCII and compared without
// case. Unlike std::tolower it ignores the C locale, which Python sets from
// the environment. Reentrant.
std::string AsciiLower(std::string text);

}  // namespace platform
