#include "loaders/web/html_reader_limits.h"

#include <algorithm>
#include <limits>

#include "core/sanitized_build.h"
#include "platform/system_memory.h"

namespace WebLoader {

namespace {

// Time: a floor for small pages, plus one CPU second per 192 KiB of the
// page. gumbo takes 8 s for 64 MiB of the Python documentation's markup;
// the densest ordinary markup, an element every few bytes ("<p>x", "x<br>",
// table cells), takes 0.6 s per MiB on a quiet machine, of which half goes
// to faulting in the memory, and up to 1.5 s per MiB beside two
// memory-bound processes per core, whose caches, memory bandwidth and page
// faults it shares (bench/html_reader_dense_cpu.cpp). The rate leaves such
// a page more than three times that; a page whose cost outruns it (elements
// nested a million deep) is ended at 2 s plus 5.3 s per MiB, 88 s at 16 MiB.
constexpr std::uint32_t kCpuFloorSeconds = 2;
constexpr std::uint64_t kPageBytesPerCpuSecond = 192 << 10;
// The sanitized builds run the walk and every allocation several times
// slower (a dense page of 512 KiB about four times), while gumbo, built
// without them, runs nearly as fast: pages whose parse outruns any
// allowance still end in a few times the plain time.
constexpr std::uint32_t kSanitizedCpuScale = 2;
// Memory: what gumbo takes from the heap grows with the elements of a
// page, not its bytes: 106 bytes a byte of "<p>x" (1.8 GB at 16 MiB), 123
// for paragraphs that each open an unclosed <font size=2>, 96 for
// old-style markup that reopens a dozen unclosed fonts in every paragraph
// of words (323 MB at 3.4 MB), 7 to 20 for the Python documentation; the
// rate serves these up to the largest body the client accepts. The
// smallest page takes 2 KB. The floor serves small pages of markup that
// costs more than the rate, one letter to a paragraph that reopens every
// unclosed formatting element ("<p><b>x" 176 bytes a byte, six unclosed
// fonts 369): up to 700 KB and 140 KB of those.
constexpr std::uint64_t kParserBytesFloor = std::uint64_t{32} << 20;
constexpr std::uint64_t kParserBytesPerPageByte = 128;
// What the parsing process makes resident beside gumbo's heap: the page as
// read and the walk's lists of nodes and text, 15.4 bytes a byte at most
// (for "x<br>"); the output buffer and what a parsing process's first page
// touches of the program, 3.4 MB at most.
constexpr std::uint64_t kResidentBytesFloor = std::uint64_t{8} << 20;
constexpr std::uint64_t kResidentBytesPerPageByte = 16;
// What the parsing process may add to its address space beside gumbo's
// heap: the resident part above, and room for what the heap and the
// program map without making it resident.
constexpr std::uint64_t kProcessBytesFloor = std::uint64_t{256} << 20;
constexpr std::uint64_t kProcessBytesPerPageByte = kResidentBytesPerPageByte;
static_assert(kProcessBytesFloor >= kResidentBytesFloor);
// Idle readers together keep at most this share of the budget warm.
constexpr std::uint64_t kIdleShareOfBudget = 8;
// The wall clock only catches a reader that stops using the CPU (stopped,
// or starved): it leaves room for many readers sharing a few cores.
constexpr std::chrono::seconds kDeadlineFloor{10};
constexpr std::uint32_t kDeadlinePerCpuSecond = 10;

// The pages parsed at the same moment may be allowed half of what the
// process may use together: the rest stays with the host and the machine.
constexpr std::uint64_t kBudgetShareOfProcessMemory = 2;

}  // namespace

HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes) {
  // The sanitizers' two exceptions, here only.
#ifdef QUILLMARK_SANITIZED
  constexpr std::uint32_t kCpuScale = kSanitizedCpuScale;
  // They reserve terabytes of address space up front: there the parser's
  // own cap bounds the parsing process's memory.
  constexpr bool kAddressSpaceLimited = false;
#else
  constexpr std::uint32_t kCpuScale = 1;
  constexpr bool kAddressSpaceLimited = true;
#endif
  HtmlReaderLimits limits{};
  const std::uint64_t bytes = page_bytes;
  limits.cpu_seconds =
      kCpuScale *
      (kCpuFloorSeconds + static_cast<std::uint32_t>((bytes + kPageBytesPerCpuSecond - 1) / kPageBytesPerCpuSecond));
  limits.parser_bytes = kParserBytesFloor + kParserBytesPerPageByte * bytes;
  limits.address_space =
      kAddressSpaceLimited ? limits.parser_bytes + kProcessBytesFloor + kProcessBytesPerPageByte * bytes : 0;
  limits.resident_bytes = limits.parser_bytes + kResidentBytesFloor + kResidentBytesPerPageByte * bytes;
  limits.idle_resident_bytes = kParserBytesFloor + kResidentBytesFloor;
  limits.deadline = kDeadlineFloor + std::chrono::seconds(kDeadlinePerCpuSecond * limits.cpu_seconds);
  return limits;
}

HtmlReaderLimits HtmlReaderLimitsWithin(HtmlReaderLimits limits, std::uint64_t granted, std::uint64_t budget_bytes,
                                        std::size_t idle_readers) {
  if (granted < limits.resident_bytes) {
    const std::uint64_t shortfall = limits.resident_bytes - granted;
    limits.parser_bytes -= std::min(shortfall, limits.parser_bytes);
    if (limits.address_space != 0) limits.address_space -= shortfall;
    limits.resident_bytes = granted;
  }
  // A reader taking a page brings what it kept: at most the smallest
  // page's charge, so that the page's charge covers it.
  const std::uint64_t idle_share = budget_bytes / kIdleShareOfBudget / std::max<std::size_t>(idle_readers, 1);
  limits.idle_resident_bytes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(idle_share, kParserBytesFloor + kResidentBytesFloor));
  return limits;
}

std::uint64_t HtmlReaderMemoryBudgetBytes() {
  const std::uint64_t memory = platform::ProcessMemoryBytes();
  // Unknown (no sysinfo, no cgroup): the pages' own limits still hold.
  if (memory == 0) return std::numeric_limits<std::uint64_t>::max();
  return memory / kBudgetShareOfProcessMemory;
}

}  // namespace WebLoader
