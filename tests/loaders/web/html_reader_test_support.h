#pragma once

// What the HTML reader tests share: pages, and the reader processes of
// this process as /proc shows them.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/rag_exception.h"
#include "core/sanitized_build.h"

namespace quillmark_test {

#ifdef QUILLMARK_SANITIZED
// The sanitizers reserve terabytes of address space and keep freed memory
// aside: no address-space limit holds there, and resident sizes mean little.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

inline std::string Fixture(const std::string& name) {
  std::ifstream file(QUILLMARK_SOURCE_DIR "/tests/fixtures/web/" + name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string Repeat(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Every child of pid, zombies included.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream listed(task.path() / "children");
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// The readers of host (this process) and their parsing processes.
inline std::vector<pid_t> ReaderProcesses(pid_t host = getpid()) {
  std::vector<pid_t> processes;
  for (pid_t reader : ChildrenOf(host)) {
    processes.push_back(reader);
    for (pid_t parser : ChildrenOf(reader)) processes.push_back(parser);
  }
  return processes;
}

// A number from a /proc file, after label when one is given (kB for VmRSS).
inline long long ProcNumber(pid_t pid, const std::string& file, const std::string& label = "") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string word;
  if (!label.empty()) {
    while (in >> word && word != label) {
    }
  }
  long long number = -1;
  in >> number;
  return number;
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 once the
// process is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

inline std::uint64_t ResidentBytes(const std::vector<pid_t>& processes) {
  std::uint64_t bytes = 0;
  for (pid_t pid : processes) bytes += std::max(0LL, ProcNumber(pid, "status", "VmRSS:")) * 1024;
  return bytes;
}

// "lines", or the text of the RagException that parse threw.
inline std::string StatusOf(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const RAGLibrary::RagException& e) {
    return e.what();
  }
  return "lines";
}

}  // namespace quillmark_test
