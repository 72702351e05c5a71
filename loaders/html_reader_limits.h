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
  std::chrono::milliseconds deadline;
};
HtmlReaderLimits HtmlReaderLimitsFor(std::size_t page_bytes);

// The memory the pages parsed at the same moment may be allowed together,
// in every HtmlReaders of this process: half of what the process may use
// (the machine's RAM, or its cgroup's limit).
std::uint64_t HtmlReaderMemoryBudgetBytes();

}  // namespace WebLoader
