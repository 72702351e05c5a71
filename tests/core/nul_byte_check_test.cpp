/*
 * Checks that RequireNoNulByte throws a RagException for any value that holds a NUL byte. The
 * message shows each NUL as the four characters \x00 when the value may be shown, and leaves the
 * value out when it may not. Values without a NUL pass.
 */
#include "core/nul_byte_check.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/rag_exception.h"

namespace RAGLibrary {
namespace {

using namespace std::string_literals;

TEST(NulByteCheck, RefusesAWholeCStringMessage) {
  struct Case {
    const char* name;
    std::string value;
    bool show_value;
    std::string want;
  };
  // The s literals keep the embedded NULs; a plain C string would end at the first one.
  const Case kCases[] = {
      {"nul_inside", "dir/a.txt\0../x.txt"s, true, "File path holds a NUL byte: dir/a.txt\\x00../x.txt"},
      {"nul_first_and_last", "\0a\0"s, true, "File path holds a NUL byte: \\x00a\\x00"},
      {"only_nul", "\0"s, true, "File path holds a NUL byte: \\x00"},
      {"secret_left_out", "sk-c\0tail"s, false, "File path holds a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      RequireNoNulByte(c.value, "File path", c.show_value);
      ADD_FAILURE() << "no exception";
    } catch (const RagException& e) {
      EXPECT_EQ(e.message, c.want);
      // Python builds its message from what() as a C string.
      EXPECT_EQ(std::strlen(e.what()), c.want.size());
    }
  }
}

TEST(NulByteCheck, AcceptsValuesWithoutNul) {
  // "\\x00" is four printable characters, not a NUL, so it must pass like the others.
  for (const std::string& value : {""s, "a.txt"s, "\\x00"s, "\x01\xff"s}) {
    SCOPED_TRACE(value);
    EXPECT_NO_THROW(RequireNoNulByte(value, "File path"));
  }
  EXPECT_EQ(ShowNulBytes("a\0b"s), "a\\x00b");
}

}  // namespace
}  // namespace RAGLibrary
