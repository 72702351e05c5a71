#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace WebLoader {

// What the HTML reader may use for a page of page_bytes bytes.
struct HtmlReaderLimits {
  std::uint32_t cpu_seconds;
  std::uint64_t parser_bytes;   // what gumbo may take from the heap
  std::uint64_t address_space;  // what the parsing process may add to its address space (not under the sanitizers)
  // What the parsing process can make resident for the page (gumbo's heap,
  // the page, the walk's lists, the output buffer): what the page holds of
  // the memory budget while it is parsed.
  std::uint64_t resident_bytes;
  // What the parsing process may keep resident once the page is done, for
  // the next page.
  std::uint32_t idle_resident_bytes;
  std::chrono::milliseconds deadline;
};
HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes);

// The limits of a page that holds granted bytes of a budget of
// budget_bytes, beside which up to idle_readers readers may be kept idle.
// A page granted less than its resident_bytes (its charge passed the whole
// budget) has its heap allowance and its address space cut by the
// difference, so that it can make resident no more than it holds. An idle
// parsing process keeps at most what the smallest page is charged, and the
// idle readers together at most an eighth of the budget.
HtmlReaderLimits HtmlReaderLimitsWithin(HtmlReaderLimits limits, std::uint64_t granted, std::uint64_t budget_bytes,
                                        std::size_t idle_readers);

// The memory the pages parsed at the same moment may be allowed together,
// in every HtmlReaders of this process: half of what the process may use
// (the machine's RAM, or its cgroup's limit).
std::uint64_t HtmlReaderMemoryBudgetBytes();

}  // namespace WebLoader
