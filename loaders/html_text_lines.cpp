#include "loaders/html_text_lines.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/rag_exception.h"
#include "loaders/html_reader_protocol.h"
#include "platform/bounded_child_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLMARK_SANITIZED 1
#endif
#endif

namespace WebLoader {

namespace {

// Time: a floor for starting the reader and for small pages, plus the page
// at 1 MiB per CPU second. gumbo takes 8 s for 64 MiB of the Python
// documentation's markup, 15 s for 64 MiB of table cells and 31 s for 64
// MiB of words each in its own <b>: even that page gets twice its time.
constexpr std::uint32_t kCpuFloorSeconds = 2;
constexpr std::uint64_t kPageBytesPerCpuSecond = 1 << 20;
// Memory: gumbo allocates about 18 bytes per byte of the Python
// documentation's markup and 45 per byte of table cells or empty elements;
// a page of words each in its own <b> needs 86 and is served up to about
// 45 MiB. The floor covers the parser's own needs on small pages many
// times over.
constexpr std::uint64_t kParserBytesFloor = std::uint64_t{64} << 20;
constexpr std::uint64_t kParserBytesPerPageByte = 64;
// The rest of the process: its libraries, the page as read, the walk's own
// lists of nodes and text (16 bytes a node at most).
constexpr std::uint64_t kProcessBytesFloor = std::uint64_t{512} << 20;
constexpr std::uint64_t kProcessBytesPerPageByte = 16;
// The wall clock only catches a reader that stops using the CPU (stopped,
// or starved): it leaves room for many readers sharing a few cores.
constexpr std::chrono::seconds kDeadlineFloor{10};
constexpr std::uint32_t kDeadlinePerCpuSecond = 10;

// Frames and lengths of the lines beside their bytes: every line is longer
// than its 8-byte length.
constexpr std::size_t kMaxReaderOutputBytes = 2 * kMaxHtmlLineBytes;

const std::string& ReaderPath() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&BodyTextLines), &info) == 0 || info.dli_fname == nullptr) {
      return std::string(kHtmlReaderProgram);
    }
    return (std::filesystem::absolute(info.dli_fname).parent_path() / kHtmlReaderProgram).string();
  }();
  return path;
}

[[noreturn]] void ThrowParseStatus(HtmlParseStatus status) {
  throw RAGLibrary::RagException(fmt::format("Failed to parse HTML document with status: {}", int{status}));
}

// The lines of whole output, and how the parsing process ended.
std::vector<std::string> SplitLines(const std::string& output, HtmlReaderEnd& end) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    std::uint64_t length = 0;
    if (output.size() - at < sizeof length) ThrowParseStatus(kHtmlParseReaderFailed);
    std::memcpy(&length, output.data() + at, sizeof length);
    at += sizeof length;
    if (length == kHtmlReaderEndMark) break;
    if (length > output.size() - at) ThrowParseStatus(kHtmlParseReaderFailed);
    lines.emplace_back(output, at, length);
    at += length;
  }
  if (output.size() - at != sizeof end) ThrowParseStatus(kHtmlParseReaderFailed);
  std::memcpy(&end, output.data() + at, sizeof end);
  return lines;
}

}  // namespace

HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes) {
  HtmlReaderLimits limits{};
  const std::uint64_t bytes = page_bytes;
  limits.cpu_seconds =
      kCpuFloorSeconds + static_cast<std::uint32_t>((bytes + kPageBytesPerCpuSecond - 1) / kPageBytesPerCpuSecond);
  limits.parser_bytes = kParserBytesFloor + kParserBytesPerPageByte * bytes;
  limits.address_space = limits.parser_bytes + kProcessBytesFloor + kProcessBytesPerPageByte * bytes;
  limits.deadline = kDeadlineFloor + std::chrono::seconds(kDeadlinePerCpuSecond * limits.cpu_seconds);
  return limits;
}

std::optional<std::vector<std::string>> BodyTextLines(const std::string& html) {
  const HtmlReaderLimits limits = HtmlReaderLimitsFor(html.size());
  platform::ChildLimits child_limits{};
  child_limits.cpu_seconds = limits.cpu_seconds;
#ifndef QUILLMARK_SANITIZED
  // The sanitizers reserve terabytes of address space up front; there the
  // parser's own cap (--memory-bytes) bounds the reader's memory.
  child_limits.address_space_bytes = limits.address_space;
#endif
  child_limits.deadline = limits.deadline;
  child_limits.max_output_bytes = kMaxReaderOutputBytes;

  const std::string& reader = ReaderPath();
  platform::ChildOutcome outcome = platform::RunBoundedChild(
      reader, {reader, "--memory-bytes", std::to_string(limits.parser_bytes)}, html, child_limits);
  switch (outcome.end) {
    case platform::ChildOutcome::End::kDeadline:
      ThrowParseStatus(kHtmlParseOutOfTime);
    case platform::ChildOutcome::End::kOutputLimit:
      ThrowParseStatus(kHtmlParseTooManyBytes);
    default:
      break;  // the reader's own end, written after the lines, tells the rest
  }
  HtmlReaderEnd end{};
  std::vector<std::string> lines = SplitLines(outcome.output, end);
  if (end.signaled != 0) ThrowParseStatus(end.code == SIGXCPU ? kHtmlParseOutOfTime : kHtmlParseReaderFailed);
  switch (end.code) {
    case kHtmlReaderLinesWritten:
      return lines;
    case kHtmlReaderNoBody:
      return std::nullopt;
    case kHtmlReaderNoTree:
      throw RAGLibrary::RagException("Failed to create HTML document");
    case kHtmlReaderOutOfMemory:
      ThrowParseStatus(kHtmlParseOutOfMemory);
    case kHtmlReaderTooManyBytes:
      ThrowParseStatus(kHtmlParseTooManyBytes);
    default:
      ThrowParseStatus(kHtmlParseReaderFailed);
  }
}

}  // namespace WebLoader
