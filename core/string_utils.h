#pragma once

#include <any>
#include <cstddef>
#include <string>
#include <vector>

namespace RAGLibrary {

// String helpers shared by the subsystems and exposed to Python. Every length
// and position counts bytes of the UTF-8 text, never characters. Reentrant.

// str with each of - [ ] { } ( ) * + ? . , ^ $ | # and whitespace preceded by a backslash.
std::string escapeRegex(const std::string& str);

// Appends inputs joined by str to output; output is never cleared.
void joinStr(const std::string& str, const std::vector<std::string>& inputs, std::string& output);

// text itself when at most maxLength bytes, else its first maxLength - 3
// bytes and "...". For maxLength below 3 a longer text becomes "...".
std::string ellipsis(const std::string& text, std::size_t maxLength = 100);

// int, double, float and std::string render as text, an empty value as
// "None"; any other held type renders as an empty text.
std::string any2str(const std::any& var);

// {"value":"<ellipsis(text)>","size":<bytes>}, nothing escaped.
std::string str_details(const std::string& text);

// input with the 46 precomposed accented Latin letters of Portuguese and
// French replaced by their plain letters.
std::string removeAccents(const std::string& input);

}  // namespace RAGLibrary
