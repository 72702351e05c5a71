#pragma once

// Small helpers shared by the fuzz targets. A target's input is plain bytes;
// targets that need several arguments read them as text fields, one per line,
// the last field taking the rest of the input, so corpus files stay readable.

#include <cstddef>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillmark_fuzz {

inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// At most count fields: the first count - 1 lines, then everything after them.
inline std::vector<std::string> Fields(std::string_view input, std::size_t count) {
  std::vector<std::string> fields;
  while (fields.size() + 1 < count) {
    const std::size_t end = input.find('\n');
    if (end == std::string_view::npos) break;
    fields.emplace_back(input.substr(0, end));
    input.remove_prefix(end + 1);
  }
  fields.emplace_back(input);
  fields.resize(count);
  return fields;
}

// A whole number from a text field, clamped to [low, high]; fallback when the field holds none.
inline long long Number(const std::string& field, long long low, long long high, long long fallback) {
  try {
    std::size_t used = 0;
    const long long value = std::stoll(field, &used);
    if (used == 0) return fallback;
    return value < low ? low : value > high ? high : value;
  } catch (const std::exception&) {
    return fallback;
  }
}

// A file of the source tree (fixtures the targets start from).
inline std::string SourceFile(const std::string& relative) {
  std::ifstream in(std::string(QUILLMARK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("fuzz target set-up: cannot read " + relative);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The input as a file with the given extension, for readers that take a
// path; one file per process, rewritten for every input, removed at exit.
class InputFile {
 public:
  explicit InputFile(const std::string& extension)
      : path_(std::filesystem::temp_directory_path() /
              ("quillmark-fuzz-" + std::to_string(getpid()) + "-input" + extension)) {}
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Write(const uint8_t* data, std::size_t size) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    text_ = path_.string();
    return text_;
  }

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace quillmark_fuzz
