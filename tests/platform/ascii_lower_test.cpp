#include "platform/ascii_lower.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// The neighbours of A and Z ('@', '[', '`', '{') and bytes past ASCII stay as
// they are; only A-Z change.
TEST(AsciiLower, LowersOnlyAsciiCapitals) {
  struct Case {
    std::string text;
    std::string lower;
  };
  const Case kCases[] = {
      {"", ""},
      {"X-GZIP", "x-gzip"},
      {"HtTpS", "https"},
      {"@AZ[`az{", "@az[`az{"},
      {"\xC9T\xC9", "\xC9t\xC9"},      // Latin-1 É, which a Latin-1 locale's tolower would change
      {"CAF\xC3\x89", "caf\xC3\x89"},  // UTF-8 É
      {std::string("G\0ZIP", 5), std::string("g\0zip", 5)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(platform::AsciiLower(c.text), c.lower);
  }
}

}  // namespace
