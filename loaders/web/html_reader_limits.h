#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace WebLoader {

// What one line costs the loader's process beside its bytes: its
// std::string (32 bytes) and the heap block behind it (its own header and
// rounding, 24 bytes at most), with room to spare.
inline constexpr std::uint64_t kHostBytesPerHtmlLine = 64;

// What one page's lines may cost the loader's process together, each
// line's bytes plus kHostBytesPerHtmlLine: a fixed amount plus a rate per
// byte of the page, up to kMaxHtmlLinesCost, so that what a loader holds
// grows with what it downloaded. Every line repeats its element's font
// size, so a small page could otherwise ask for far more than it holds (a
// 128 KiB page whose 100 KB size repeats on 3,900 lines, 390 MB). Ordinary
// pages stay far below the rate: the 39,657 pages of HTML documentation
// Debian ships for Python, PostgreSQL, CMake, libstdc++, Rust and the
// Debian Reference cost at most 4.5 times their bytes
// (bench/html_lines_cost.sh). The rate lets
// through the densest markup, a 16 MiB page of "<p>x" (4,194,304 lines, 91
// bytes each: 364 MiB); the fixed amount, any page up to 1.5 KB however it
// is built.
inline constexpr std::uint64_t kMaxHtmlLinesCost = std::uint64_t{384} << 20;
inline constexpr std::uint64_t kHtmlLinesCostPerPageByte = 24;
inline constexpr std::uint64_t kHtmlLinesCostFixed = std::uint64_t{64} << 10;

// The reader refuses a page's lines past this before it writes any, and
// the loader while it takes the reply.
inline constexpr std::uint64_t HtmlLinesCostCap(std::uint64_t page_bytes) {
  constexpr std::uint64_t kCappedFrom = (kMaxHtmlLinesCost - kHtmlLinesCostFixed) / kHtmlLinesCostPerPageByte;
  return page_bytes < kCappedFrom ? kHtmlLinesCostFixed + kHtmlLinesCostPerPageByte * page_bytes : kMaxHtmlLinesCost;
}

// What the HTML reader may use for a page of page_bytes bytes.
struct HtmlReaderLimits {
  std::uint32_t cpu_seconds;
  std::uint64_t parser_bytes;   // what gumbo may take from the heap
  std::uint64_t address_space;  // what the parsing process may add to its address space; 0: no limit
  // What the parsing process can make resident for the page (gumbo's heap,
  // the page, the walk's lists, the output buffer): what the page holds of
  // the memory budget while it is parsed.
  std::uint64_t resident_bytes;
  // What the parsing process may keep resident once the page is done, for
  // the next page.
  std::uint32_t idle_resident_bytes;
  std::chrono::milliseconds deadline;
};
// Under the sanitizers the CPU time is larger and the address space not
// limited (0).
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
