/*
 * Table tests for the string helpers. They cover regex escaping, joining with a separator onto
 * output that already has text, cutting by bytes with "...", turning std::any values into text, a
 * JSON-like summary of a string, and replacing a fixed set of accented Latin letters.
 */
#include "core/string_utils.h"

#include <any>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace RAGLibrary {
namespace {

TEST(StringUtils, EscapeRegex) {
  struct Case { std::string in, want; };
  // Whitespace, tab and newline included, gets a backslash, while backslash, slash and ampersand
  // are left as they are, as the fifth case shows.
  const Case kCases[] = {
      {"a.b c", R"(a\.b\ c)"},
      {"1+1=2?", R"(1\+1=2\?)"},
      {"-[]{}()*+?.,^$|#", R"(\-\[\]\{\}\(\)\*\+\?\.\,\^\$\|\#)"},
      {"\t\n", "\\\t\\\n"},
      {R"(a\b/c&d)", R"(a\b/c&d)"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeRegex(c.in), c.want);
  }
}

TEST(StringUtils, JoinStrAppendsToOutput) {
  struct Case { const char* name; std::vector<std::string> inputs; std::string before, want; };
  const Case kCases[] = {
      {"three", {"a", "b", "c"}, "", "a, b, c"},
      {"one", {"a"}, "", "a"},
      {"none_keeps_output", {}, "x", "x"},
      {"appends", {"a", "b"}, "x", "xa, b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = c.before;
    joinStr(", ", c.inputs, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(StringUtils, EllipsisCutsBytes) {
  EXPECT_EQ(ellipsis("abcdef", 5), "ab...");
  EXPECT_EQ(ellipsis("abcde", 5), "abcde");
  // The default limit is 100 bytes. A 101-byte string keeps 97 bytes plus the three dots, 100 in
  // all, while a string of exactly 100 bytes stays whole.
  EXPECT_EQ(ellipsis(std::string(101, 'x')), std::string(97, 'x') + "...");
  EXPECT_EQ(ellipsis(std::string(100, 'x')), std::string(100, 'x'));
  // "ção" is five bytes, since ç and ã take two each, so a cut to 4 keeps 4 − 3 = 1 byte: the
  // first half of ç.
  EXPECT_EQ(ellipsis("ção", 4), "\xC3...");  // the cut may split a character
  // A limit below three still gives the full three dots.
  EXPECT_EQ(ellipsis("abcdef", 1), "...");
}

TEST(StringUtils, Any2Str) {
  struct Case { const char* name; std::any in; std::string want; };
  const Case kCases[] = {
      {"empty", std::any(), "None"},
      {"int", 42, "42"},
      {"negative", -7, "-7"},
      {"double", 0.1, "0.1"},
      {"double_whole", 3.0, "3"},
      {"double_large", 1234567.0, "1.23457e+06"},
      {"float", 2.5f, "2.5"},
      {"string", std::string("report"), "report"},
      {"long", 5L, ""},
      {"bool", true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(any2str(c.in), c.want);
  }
}

TEST(StringUtils, StrDetails) {
  EXPECT_EQ(str_details("hi"), R"({"value":"hi","size":2})");
  EXPECT_EQ(str_details(std::string(150, 'a')),
            "{\"value\":\"" + std::string(97, 'a') + "...\",\"size\":150}");
}

TEST(StringUtils, RemoveAccents) {
  EXPECT_EQ(removeAccents("Ação É Über"), "Acao E Uber");
  EXPECT_EQ(removeAccents("áéíóúâêîôûàèìòùäëïöüãõç"), "aeiouaeiouaeiouaeiouaoc");
  EXPECT_EQ(removeAccents("ÁÉÍÓÚÂÊÎÔÛÀÈÌÒÙÄËÏÖÜÃÕÇ"), "AEIOUAEIOUAEIOUAEIOUAOC");
  // Letters outside the table and decomposed accents stay as they are.
  EXPECT_EQ(removeAccents("ñýØ e\xCC\x81"), "ñýØ e\xCC\x81");
}

}  // namespace
}  // namespace RAGLibrary
