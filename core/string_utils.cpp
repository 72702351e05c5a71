/*
 * Byte-level string helpers: regex escaping through std::regex, joining, truncating with an
 * ellipsis, rendering std::any, a short JSON-like summary, and accent stripping through RE2. Each
 * returns a fresh string except joinStr, which appends to the caller's.
 */
#include "core/string_utils.h"

#include <regex>
#include <sstream>
#include <utility>

#include <re2/re2.h>

namespace RAGLibrary {

std::string escapeRegex(const std::string& str) {
  // $& in the replacement stands for the whole match, so each special character comes back behind
  // a backslash: a.b becomes a\.b.
  static const std::regex kSpecialChars(R"([-[\]{}()*+?.,\^$|#\s])", std::regex::ECMAScript);
  return std::regex_replace(str, kSpecialChars, R"(\$&)");
}

void joinStr(const std::string& str, const std::vector<std::string>& inputs, std::string& output) {
  if (inputs.empty()) return;
  // Worked size: inputs {"a","bc"} joined by ", " onto an empty output need 0 + 2*1 + 1 + 2 = 5
  // bytes ("a, bc"), so one allocation.
  std::size_t total = output.size() + str.size() * (inputs.size() - 1);
  for (const std::string& input : inputs) total += input.size();
  output.reserve(total);
  output += inputs.front();
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    output += str;
    output += inputs[i];
  }
}

std::string ellipsis(const std::string& text, std::size_t maxLength) {
  if (text.size() <= maxLength) return text;
  // Below 3 there is no room for any of the text; the marker alone says it was cut.
  if (maxLength < 3) return "...";
  // maxLength 10 on a 12-byte text keeps 7 bytes plus "...", which is 10 in all.
  return text.substr(0, maxLength - 3) + "...";
}

std::string any2str(const std::any& var) {
  std::stringstream out;
  if (!var.has_value()) {
    out << "None";
  } else if (var.type() == typeid(int)) {
    out << std::any_cast<int>(var);
  } else if (var.type() == typeid(double)) {
    out << std::any_cast<double>(var);
  } else if (var.type() == typeid(float)) {
    // A float is widened to double, so it prints as the double branch would.
    out << static_cast<double>(std::any_cast<float>(var));
  } else if (var.type() == typeid(std::string)) {
    out << std::any_cast<const std::string&>(var);
  }
  return out.str();
}

std::string str_details(const std::string& text) {
  std::stringstream out;
  out << "{\"value\":\"" << ellipsis(text, 100) << "\",\"size\":" << text.size() << "}";
  return out.str();
}

std::string removeAccents(const std::string& input) {
  static const std::vector<std::pair<std::string, std::string>> kAccents = {
      {"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}, {"â", "a"}, {"ê", "e"}, {"î", "i"},
      {"ô", "o"}, {"û", "u"}, {"à", "a"}, {"è", "e"}, {"ì", "i"}, {"ò", "o"}, {"ù", "u"}, {"ä", "a"},
      {"ë", "e"}, {"ï", "i"}, {"ö", "o"}, {"ü", "u"}, {"ã", "a"}, {"õ", "o"}, {"ç", "c"}, {"Á", "A"},
      {"É", "E"}, {"Í", "I"}, {"Ó", "O"}, {"Ú", "U"}, {"Â", "A"}, {"Ê", "E"}, {"Î", "I"}, {"Ô", "O"},
      {"Û", "U"}, {"À", "A"}, {"È", "E"}, {"Ì", "I"}, {"Ò", "O"}, {"Ù", "U"}, {"Ä", "A"}, {"Ë", "E"},
      {"Ï", "I"}, {"Ö", "O"}, {"Ü", "U"}, {"Ã", "A"}, {"Õ", "O"}, {"Ç", "C"},
  };
  std::string result = input;
  for (const auto& [accented, plain] : kAccents) {
    // Each accented letter is a literal UTF-8 sequence with no regex metacharacters, so the
    // pattern matches it as it stands.
    RE2 pattern(accented);
    RE2::GlobalReplace(&result, pattern, plain);
  }
  return result;
}

}  // namespace RAGLibrary
