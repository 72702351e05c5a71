#include "loaders/html_reader_limits.h"

#include <limits>

#include "platform/system_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLMARK_SANITIZED 1
#endif
#endif

namespace WebLoader {

namespace {

// Time: a floor for small pages, plus two CPU seconds per MiB of the page.
// gumbo takes 8 s for 64 MiB of the Python documentation's markup, and
// 0.9 s per MiB for pages of an element every few bytes ("<p>x", of which
// half goes to faulting in the memory), more when other processes share
// the machine's memory bandwidth.
constexpr std::uint32_t kCpuFloorSeconds = 2;
constexpr std::uint64_t kPageBytesPerCpuSecond = 512 << 10;
#ifdef QUILLMARK_SANITIZED
// The sanitized builds run the walk and every allocation several times slower.
constexpr std::uint32_t kCpuScale = 4;
#else
constexpr std::uint32_t kCpuScale = 1;
#endif
// Memory: what gumbo takes from the heap grows with the elements of a
// page, not its bytes. The floor serves every ordinary page of a few MB
// (old-style markup that reopens a dozen unclosed fonts in every
// paragraph needs 195 MB at 2.4 MB); above it, a page of an element every
// four bytes ("<p>x", 70 bytes a byte asked of malloc, more with its own
// headers) gets its lines up to the largest body the client accepts.
constexpr std::uint64_t kParserBytesFloor = std::uint64_t{512} << 20;
constexpr std::uint64_t kParserBytesPerPageByte = 128;
// What the parsing process may add beside: the page as read, the walk's own
// lists of nodes and text (16 bytes a node at most), the lines going out.
constexpr std::uint64_t kProcessBytesFloor = std::uint64_t{256} << 20;
constexpr std::uint64_t kProcessBytesPerPageByte = 16;
// The wall clock only catches a reader that stops using the CPU (stopped,
// or starved): it leaves room for many readers sharing a few cores.
constexpr std::chrono::seconds kDeadlineFloor{10};
constexpr std::uint32_t kDeadlinePerCpuSecond = 10;

// The pages parsed at the same moment may be allowed half of what the
// process may use together: the rest stays with the host and the machine.
constexpr std::uint64_t kBudgetShareOfProcessMemory = 2;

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

std::uint64_t HtmlReaderMemoryBudgetBytes() {
  const std::uint64_t memory = platform::ProcessMemoryBytes();
  // Unknown (no sysinfo, no cgroup): the pages' own limits still hold.
  if (memory == 0) return std::numeric_limits<std::uint64_t>::max();
  return memory / kBudgetShareOfProcessMemory;
}

}  // namespace WebLoader
