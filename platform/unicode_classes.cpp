#include "platform/unicode_classes.h"

#include <array>
#include <atomic>
#include <cstdint>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/rag_exception.h"

namespace tokenizers {
namespace {

enum ClassBit : std::uint8_t {
  kWhitespace = 1 << 0,
  kControl = 1 << 1,
  kPunctuation = 1 << 2,
  kNonspacingMark = 1 << 3,
  kChinese = 1 << 4,
  kWordCharacter = 1 << 5,
  // Set in every entry of the table below that has been computed.
  kKnown = 1 << 7,
};

// The general category the reference tables give c: characters assigned
// after Unicode 8.0 are unassigned there.
int8_t CategoryOf8(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (age[0] > 8) return U_UNASSIGNED;
  return u_charType(static_cast<UChar32>(c));
}

std::uint8_t ComputeClasses(char32_t c) {
  std::uint8_t bits = 0;
  const auto cp = static_cast<UChar32>(c);
  if (c == U'\t' || c == U'\n' || c == U'\r' || u_isUWhiteSpace(cp)) bits |= kWhitespace;
  const int8_t category = CategoryOf8(c);
  switch (category) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      if (c != U'\t' && c != U'\n' && c != U'\r') bits |= kControl;
      break;
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      bits |= kPunctuation;
      break;
    case U_NON_SPACING_MARK:
      bits |= kNonspacingMark;
      break;
    default:
      break;
  }
  // ASCII symbols such as $ + < = > ^ ` | ~ split words as punctuation does.
  if (c < 0x80 && ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                   (c >= 0x7B && c <= 0x7E))) {
    bits |= kPunctuation;
  }
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
      (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
      (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F)) {
    bits |= kChinese;
  }
  const int8_t current = u_charType(cp);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || current == U_NON_SPACING_MARK ||
      current == U_ENCLOSING_MARK || current == U_COMBINING_SPACING_MARK || current == U_DECIMAL_DIGIT_NUMBER ||
      current == U_CONNECTOR_PUNCTUATION || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) {
    bits |= kWordCharacter;
  }
  return bits;
}

// The basic multilingual plane is looked up in a table filled as its
// characters are met; other planes ask ICU each time. Threads that meet a
// character at once store the same value, so the table needs neither a
// lock nor a once-flag that a fork could copy half done, and the process
// pays nothing for it while the library loads (building it whole costs
// about 1.5 ms). Constant-initialised: 0 is "not computed yet".
std::array<std::atomic<std::uint8_t>, 0x10000> bmp_classes{};

inline std::uint8_t ClassesOf(char32_t c) {
  if (c < 0x10000) {
    std::uint8_t classes = bmp_classes[c].load(std::memory_order_relaxed);
    if (classes == 0) {
      classes = static_cast<std::uint8_t>(ComputeClasses(c) | kKnown);
      bmp_classes[c].store(classes, std::memory_order_relaxed);
    }
    return classes;
  }
  if (c > 0x10FFFF) return 0;
  return ComputeClasses(c);
}

}  // namespace

bool IsBertWhitespace(char32_t c) { return ClassesOf(c) & kWhitespace; }
bool IsBertControl(char32_t c) { return ClassesOf(c) & kControl; }
bool IsBertPunctuation(char32_t c) { return ClassesOf(c) & kPunctuation; }
bool IsNonspacingMark(char32_t c) { return ClassesOf(c) & kNonspacingMark; }
bool IsChineseChar(char32_t c) { return ClassesOf(c) & kChinese; }
bool IsWordCharacter(char32_t c) { return ClassesOf(c) & kWordCharacter; }

char32_t SimpleLowercase(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

namespace {

// ICU builds its normalizer once behind its own once-flag, inside a library
// ThreadSanitizer cannot see into. Taking the instance through a function-local
// static makes the hand-off to other threads visible; a failure throws and the
// next call tries again.
const icu::Normalizer2& NfdInstance() {
  static const icu::Normalizer2* const nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) {
      throw RAGLibrary::RagException(std::string("Tokenizer NFD: ICU data unavailable: ") + u_errorName(status));
    }
    return instance;
  }();
  return *nfd;
}

}  // namespace

std::u32string CanonicalDecomposition(std::u32string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = &NfdInstance();
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
  const icu::UnicodeString decomposed = nfd->normalize(source, status);
  if (U_FAILURE(status)) {
    throw RAGLibrary::RagException(std::string("Tokenizer NFD: ") + u_errorName(status));
  }
  std::u32string out(static_cast<std::size_t>(decomposed.countChar32()), U'\0');
  decomposed.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  if (U_FAILURE(status)) {
    throw RAGLibrary::RagException(std::string("Tokenizer NFD: ") + u_errorName(status));
  }
  return out;
}

std::u32string DecodeUtf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;  // no encoded surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // A maximal valid prefix of a broken sequence becomes one U+FFFD.
    std::size_t k = 1;
    for (; k < length && i + k < n; ++k) {
      const unsigned char b = bytes[i + k];
      if (b < low || b > high) break;
      value = (value << 6) | (b & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (k < length) {
      out.push_back(0xFFFD);
      i += k;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

void AppendUtf8(std::u32string_view text, std::string& out) {
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace tokenizers
