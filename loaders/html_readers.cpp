#include "loaders/html_readers.h"

#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <system_error>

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

// Time: a floor for small pages, plus the page at 1 MiB per CPU second. gumbo takes 8 s for 64 MiB of the Python
// documentation's markup, 15 s for 64 MiB of table cells and 31 s for 64
// MiB of words each in its own <b>: even that page gets twice its time.
constexpr std::uint32_t kCpuFloorSeconds = 2;
constexpr std::uint64_t kPageBytesPerCpuSecond = 1 << 20;
#ifdef QUILLMARK_SANITIZED
// The sanitized builds run the walk and every allocation several times slower.
constexpr std::uint32_t kCpuScale = 4;
#else
constexpr std::uint32_t kCpuScale = 1;
#endif
// Memory: gumbo allocates about 18 bytes per byte of the Python
// documentation's markup and 45 per byte of table cells or empty elements;
// a page of words each in its own <b> needs 86 and is served up to about
// 45 MiB. The floor covers the parser's own needs on small pages many
// times over.
constexpr std::uint64_t kParserBytesFloor = std::uint64_t{64} << 20;
constexpr std::uint64_t kParserBytesPerPageByte = 64;
// What the parsing process may add beside: the page as read, the walk's own
// lists of nodes and text (16 bytes a node at most), the lines going out.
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
    if (dladdr(reinterpret_cast<const void*>(&HtmlReaderLimitsFor), &info) == 0 || info.dli_fname == nullptr) {
      return std::string(kHtmlReaderProgram);
    }
    return (std::filesystem::absolute(info.dli_fname).parent_path() / kHtmlReaderProgram).string();
  }();
  return path;
}

[[noreturn]] void ThrowParseStatus(HtmlParseStatus status) {
  throw RAGLibrary::RagException(fmt::format("Failed to parse HTML document with status: {}", int{status}));
}

// Whether output holds a whole reply: frames up to the end mark and the end.
// Remembers how far it has looked, so each call reads only what is new.
class ReplyScanner {
 public:
  bool Whole(std::string_view output) {
    while (output.size() - at_ >= sizeof(std::uint64_t)) {
      std::uint64_t length = 0;
      std::memcpy(&length, output.data() + at_, sizeof length);
      if (length == kHtmlReaderEndMark) return output.size() - at_ >= sizeof length + sizeof(HtmlReaderEnd);
      if (length > output.size() - at_ - sizeof length) return false;
      at_ += sizeof length + length;
    }
    return false;
  }

 private:
  std::size_t at_ = 0;
};

// The lines of a whole reply, and how the parsing process ended.
std::vector<std::string> SplitLines(const std::string& output, HtmlReaderEnd& end) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (true) {
    std::uint64_t length = 0;
    std::memcpy(&length, output.data() + at, sizeof length);
    at += sizeof length;
    if (length == kHtmlReaderEndMark) break;
    lines.emplace_back(output, at, length);
    at += length;
  }
  // One page at a time: nothing follows the end.
  if (output.size() - at != sizeof end) ThrowParseStatus(kHtmlParseReaderFailed);
  std::memcpy(&end, output.data() + at, sizeof end);
  return lines;
}

// How the reader ended when its output closed: its last bytes, if they are an end.
std::optional<HtmlReaderEnd> LastEnd(const std::string& output) {
  constexpr std::size_t kEndBytes = sizeof(std::uint64_t) + sizeof(HtmlReaderEnd);
  if (output.size() < kEndBytes) return std::nullopt;
  std::uint64_t mark = 0;
  std::memcpy(&mark, output.data() + output.size() - kEndBytes, sizeof mark);
  if (mark != kHtmlReaderEndMark) return std::nullopt;
  HtmlReaderEnd end{};
  std::memcpy(&end, output.data() + output.size() - sizeof end, sizeof end);
  return end;
}

// The refusal an end other than a page's lines stands for.
[[noreturn]] void ThrowEndStatus(const std::optional<HtmlReaderEnd>& end) {
  if (!end) ThrowParseStatus(kHtmlParseReaderFailed);
  if (end->signaled != 0) ThrowParseStatus(end->code == SIGXCPU ? kHtmlParseOutOfTime : kHtmlParseReaderFailed);
  switch (end->code) {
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

}  // namespace

HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes) {
  HtmlReaderLimits limits{};
  const std::uint64_t bytes = page_bytes;
  limits.cpu_seconds =
      kCpuScale *
      (kCpuFloorSeconds + static_cast<std::uint32_t>((bytes + kPageBytesPerCpuSecond - 1) / kPageBytesPerCpuSecond));
  limits.parser_bytes = kParserBytesFloor + kParserBytesPerPageByte * bytes;
  limits.address_space = limits.parser_bytes + kProcessBytesFloor + kProcessBytesPerPageByte * bytes;
  limits.deadline = kDeadlineFloor + std::chrono::seconds(kDeadlinePerCpuSecond * limits.cpu_seconds);
  return limits;
}

// One running reader program.
class HtmlReaders::Reader {
 public:
  Reader() : child_(ReaderPath(), {ReaderPath()}, {}) {}
  ~Reader() {
    if (!usable_) return;  // killed already; the child's destructor waits for it
    // Its input ended, the reader stops by itself; the child's destructor
    // kills it should it not.
    child_.EndInput();
    try {
      child_.WaitUntil(platform::BoundedChild::Clock::now() + std::chrono::seconds(2));
    } catch (const std::system_error&) {
      // poll failed: the child's destructor kills it and waits.
    }
  }

  // Whether it can take another page.
  bool usable() const { return usable_; }

  std::optional<std::vector<std::string>> BodyTextLines(const std::string& html) {
    const HtmlReaderLimits limits = HtmlReaderLimitsFor(html.size());
    HtmlReaderRequest request{html.size(), limits.parser_bytes, 0, limits.cpu_seconds, 0};
#ifndef QUILLMARK_SANITIZED
    // The sanitizers reserve terabytes of address space up front; there the
    // parser's own cap bounds the parsing process's memory.
    request.address_space = limits.address_space;
#endif
    std::string input(reinterpret_cast<const char*>(&request), sizeof request);
    input += html;
    std::string output;
    ReplyScanner scanner;
    const auto reply = child_.Exchange(input, false, platform::BoundedChild::Clock::now() + limits.deadline,
                                       kMaxReaderOutputBytes,
                                       [&](std::string_view so_far) { return scanner.Whole(so_far); }, output);
    if (reply != platform::BoundedChild::Reply::kComplete) {
      usable_ = false;
      child_.Kill();
      if (reply == platform::BoundedChild::Reply::kDeadline) ThrowParseStatus(kHtmlParseOutOfTime);
      if (reply == platform::BoundedChild::Reply::kOutputLimit) ThrowParseStatus(kHtmlParseTooManyBytes);
      // Closed: the reader's last bytes tell how its parsing process ended.
      ThrowEndStatus(LastEnd(output));
    }
    HtmlReaderEnd end{};
    std::vector<std::string> lines = SplitLines(output, end);
    if (end.signaled == 0 && end.code == kHtmlReaderLinesWritten) return lines;
    if (end.signaled == 0 && end.code == kHtmlReaderNoBody) return std::nullopt;
    // The parser goes on after these; after any other end it is gone.
    if (end.signaled != 0 || (end.code != kHtmlReaderNoTree && end.code != kHtmlReaderTooManyBytes)) {
      usable_ = false;
      child_.Kill();
    }
    ThrowEndStatus(end);
  }

 private:
  platform::BoundedChild child_;
  bool usable_ = true;
};

HtmlReaders::HtmlReaders() = default;
HtmlReaders::~HtmlReaders() = default;

std::unique_ptr<HtmlReaders::Reader> HtmlReaders::Acquire() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Reader> reader = std::move(idle_.back());
      idle_.pop_back();
      return reader;
    }
  }
  return std::make_unique<Reader>();
}

void HtmlReaders::Release(std::unique_ptr<Reader> reader) {
  if (!reader->usable()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(reader));
}

std::optional<std::vector<std::string>> HtmlReaders::BodyTextLines(const std::string& html) {
  std::unique_ptr<Reader> reader = Acquire();
  try {
    std::optional<std::vector<std::string>> lines = reader->BodyTextLines(html);
    Release(std::move(reader));
    return lines;
  } catch (...) {
    Release(std::move(reader));
    throw;
  }
}

}  // namespace WebLoader
