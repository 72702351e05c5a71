#pragma once

#include <string>
#include <string_view>

namespace tokenizers {

// Character classes as BERT tokenizer files expect them. Categories follow
// the Unicode 8.0 tables that the reference tokenizers were built with: a
// character assigned after 8.0 counts as unassigned (not punctuation, not a
// mark, not a control), so such files encode it the same way here. All
// functions are pure and thread-safe.

// White_Space property, plus tab, line feed and carriage return.
bool IsBertWhitespace(char32_t c);

// Control, format, private-use or surrogate (Cc, Cf, Co, Cs), except tab,
// line feed and carriage return, which count as whitespace instead.
bool IsBertControl(char32_t c);

// ASCII punctuation or symbols, or a Unicode punctuation category (P*).
bool IsBertPunctuation(char32_t c);

// Non-spacing mark (Mn): what stripping accents removes after NFD.
bool IsNonspacingMark(char32_t c);

// CJK ideograph blocks that the BERT normalizer puts spaces around.
bool IsChineseChar(char32_t c);

// A regular-expression word character (\w): alphabetic, mark, decimal
// digit, connector punctuation or join control; single-word added tokens use it.
bool IsWordCharacter(char32_t c);

// The simple (one code point) lowercase mapping of c.
char32_t SimpleLowercase(char32_t c);

// Canonical decomposition (NFD) of text.
std::u32string CanonicalDecomposition(std::u32string_view text);

// UTF-8 to code points; each ill-formed sequence becomes U+FFFD (so a chunk
// cut inside a multi-byte character still encodes).
std::u32string DecodeUtf8(std::string_view text);

// Appends the UTF-8 form of code points.
void AppendUtf8(std::u32string_view text, std::string& out);

}  // namespace tokenizers
