// What web pages' text lines cost the loader's process beside the pages'
// own bytes: each line counted as the host counts it (its bytes plus
// kHostBytesPerHtmlLine), through the reader's own walk.
//
// For every directory given (name=DIR), over its *.html and *.htm files:
// the pages, the largest and the median cost per byte of the page, the
// page with the largest, the largest excess over the rate HtmlLinesCostCap
// allows per byte (what its fixed amount has to cover), and the largest
// cost; then the same figures over all the pages.
// Then built pages: the densest markup, and small pages with a long font
// size on short items, each with its cost per byte and whether
// HtmlLinesCostCap lets it through.
//
// Usage: html_lines_cost NAME=DIR... (bench/html_lines_cost.sh unpacks
// Debian's HTML documentation under /tmp and runs it).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "loaders/web/html_reader/body_text_lines.h"
#include "loaders/web/html_reader_limits.h"

namespace {

using WebLoader::HtmlLinesCostCap;
using WebLoader::kHostBytesPerHtmlLine;

void OutOfMemory() {
  std::fputs("the walk ran out of memory\n", stderr);
  std::_Exit(1);
}

struct PageCost {
  std::uint64_t bytes = 0;
  std::uint64_t cost = 0;
  std::uint64_t lines = 0;
  double PerByte() const { return bytes == 0 ? 0 : static_cast<double>(cost) / static_cast<double>(bytes); }
  // What the cost asks past the rate per byte of the page.
  std::int64_t Excess() const {
    return static_cast<std::int64_t>(cost) - static_cast<std::int64_t>(bytes * WebLoader::kHtmlLinesCostPerPageByte);
  }
};

PageCost CostOf(const std::string& html) {
  PageCost page;
  page.bytes = html.size();
  WebLoader::EmitBodyTextLines(html, {std::size_t{16} << 30, &OutOfMemory, ~std::uint64_t{0}, kHostBytesPerHtmlLine},
                               [&](std::string_view line) {
                                 page.cost += line.size() + kHostBytesPerHtmlLine;
                                 ++page.lines;
                               });
  return page;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string Repeat(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Every corpus page's cost per byte, for the figures over all of them.
std::vector<double> all_per_byte;

void Corpus(const std::string& name, const std::filesystem::path& dir) {
  struct Named {
    PageCost cost;
    std::string path;
  };
  std::vector<Named> pages;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".html" && extension != ".htm")) continue;
    pages.push_back({CostOf(ReadFile(entry.path())), entry.path().string()});
  }
  if (pages.empty()) {
    std::printf("%s: no pages under %s\n", name.c_str(), dir.c_str());
    return;
  }
  std::vector<double> per_byte;
  for (const Named& page : pages) per_byte.push_back(page.cost.PerByte());
  std::sort(per_byte.begin(), per_byte.end());
  all_per_byte.insert(all_per_byte.end(), per_byte.begin(), per_byte.end());
  const auto most = std::max_element(pages.begin(), pages.end(),
                                     [](const Named& a, const Named& b) { return a.cost.PerByte() < b.cost.PerByte(); });
  const auto most_excess = std::max_element(
      pages.begin(), pages.end(), [](const Named& a, const Named& b) { return a.cost.Excess() < b.cost.Excess(); });
  const auto largest = std::max_element(
      pages.begin(), pages.end(), [](const Named& a, const Named& b) { return a.cost.cost < b.cost.cost; });
  std::size_t refused = 0;
  for (const Named& page : pages) refused += page.cost.cost > HtmlLinesCostCap(page.cost.bytes) ? 1 : 0;
  std::printf("%s: %zu pages, cost per byte max %.2f median %.2f; refused %zu\n", name.c_str(), pages.size(),
              per_byte.back(), per_byte[per_byte.size() / 2], refused);
  std::printf("  most per byte: %s (%llu bytes, %llu lines, cost %llu)\n", most->path.c_str(),
              static_cast<unsigned long long>(most->cost.bytes), static_cast<unsigned long long>(most->cost.lines),
              static_cast<unsigned long long>(most->cost.cost));
  std::printf("  largest excess over %llu a byte: %lld (%s, %llu bytes)\n",
              static_cast<unsigned long long>(WebLoader::kHtmlLinesCostPerPageByte),
              static_cast<long long>(most_excess->cost.Excess()), most_excess->path.c_str(),
              static_cast<unsigned long long>(most_excess->cost.bytes));
  std::printf("  largest cost: %llu (%s, %llu bytes)\n", static_cast<unsigned long long>(largest->cost.cost),
              largest->path.c_str(), static_cast<unsigned long long>(largest->cost.bytes));
}

void Built(const char* name, const std::string& html) {
  const PageCost page = CostOf(html);
  std::printf("%-58s %9llu bytes %8llu lines cost %11llu (%6.2f a byte, excess %9lld) %s\n", name,
              static_cast<unsigned long long>(page.bytes), static_cast<unsigned long long>(page.lines),
              static_cast<unsigned long long>(page.cost), page.PerByte(), static_cast<long long>(page.Excess()),
              page.cost > HtmlLinesCostCap(page.bytes) ? "refused" : "served");
}

// A page of about bytes bytes: a font size of size_bytes on items of markup
// that each give one short line.
std::string LongSizeOnShortItems(std::size_t bytes, std::size_t size_bytes, const std::string& item) {
  const std::string head = "<body><div style=\"font-size: 1" + std::string(size_bytes - 3, '0') + "px\">";
  return head + Repeat(item, (bytes - std::min(bytes, head.size())) / item.size());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    if (equals == std::string::npos) {
      std::fprintf(stderr, "usage: %s NAME=DIR...\n", argv[0]);
      return 2;
    }
    Corpus(arg.substr(0, equals), arg.substr(equals + 1));
  }
  if (!all_per_byte.empty()) {
    std::sort(all_per_byte.begin(), all_per_byte.end());
    std::printf("all: %zu pages, cost per byte max %.2f median %.2f\n", all_per_byte.size(), all_per_byte.back(),
                all_per_byte[all_per_byte.size() / 2]);
  }
  std::puts("built pages:");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  Built("<p>x, 16 MiB", Repeat("<p>x", 16 * kMiB / 4));
  Built("x<br>, 16 MiB", Repeat("x<br>", 16 * kMiB / 5));
  Built("<table> <tr><td>a<td>b, 16 MiB", "<table>" + Repeat("<tr><td>a<td>b", 16 * kMiB / 14));
  // Small pages of ordinary markup under a long font size (generated
  // styles print sizes such as 13.333333333333334px): a list, a menu, a
  // row of short spans.
  for (std::size_t bytes : {300, 500, 1000, 2000}) {
    for (std::size_t size_bytes : {20, 50, 100}) {
      const std::string items[] = {"<li>a", "<li><a href=\"#\">a</a>", "<span>1</span>"};
      for (const std::string& item : items) {
        const std::string name =
            std::to_string(bytes) + " bytes, size of " + std::to_string(size_bytes) + " on " + item;
        Built(name.c_str(), LongSizeOnShortItems(bytes, size_bytes, item));
      }
    }
  }
  // Built for cost, not markup: half the page a font size, half items.
  for (std::size_t bytes : {1000, 1500, 2000, 4000, 131072}) {
    const std::string name = std::to_string(bytes) + " bytes, half of it one size, on <i>x</i>";
    Built(name.c_str(), LongSizeOnShortItems(bytes, bytes / 2, "<i>x</i>"));
  }
  return 0;
}
