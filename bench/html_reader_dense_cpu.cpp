// CPU time the HTML readers take for the densest ordinary markup (an
// element every few bytes, 16 MiB of it), on a quiet machine and beside
// memory-bound processes (two per core by default), against the CPU
// allowance such a page gets. Last, a page of nested elements whose cost
// outruns any allowance: how long it takes to be refused.
//
// The time of a page is what the reader and its parsing process used (both
// reaped before it is read), start included.
//
// Usage: html_reader_dense_cpu [MiB per page, default 16] [busy processes, default 2 x cores]

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rag_exception.h"
#include "loaders/web/html_reader_limits.h"
#include "loaders/web/html_reader_memory_budget.h"
#include "loaders/web/html_readers.h"

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Streams through 256 MiB (far past any cache), writing every cache line,
// until it is killed.
[[noreturn]] void StayMemoryBound() {
  constexpr std::size_t kBytes = 256 * kMiB;
  auto* memory = static_cast<volatile char*>(std::malloc(kBytes));
  for (unsigned round = 0;; ++round) {
    for (std::size_t at = 0; at < kBytes; at += 64) memory[at] = static_cast<char>(memory[at] + round);
  }
}

std::vector<pid_t> StartBusyProcesses(int count) {
  std::vector<pid_t> busy;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = fork();
    if (pid == 0) StayMemoryBound();
    if (pid > 0) busy.push_back(pid);
  }
  // Their memory faulted in, so that they only stream.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return busy;
}

void StopBusyProcesses(const std::vector<pid_t>& busy) {
  for (pid_t pid : busy) kill(pid, SIGKILL);
  for (pid_t pid : busy) waitpid(pid, nullptr, 0);
}

// CPU seconds of the children reaped so far.
double ReapedChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string Repeat(const std::string& piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct Shape {
  const char* name;
  std::string open;
  std::string piece;
};

// One page read by readers of its own, reaped before the time is read:
// CPU seconds, wall seconds and how the page ended.
void ReadOne(const char* condition, const Shape& shape, std::size_t page_bytes) {
  const std::string html = shape.open + Repeat(shape.piece, page_bytes / shape.piece.size());
  const std::uint32_t allowance = WebLoader::HtmlReaderLimitsFor(html.size()).cpu_seconds;
  WebLoader::HtmlReaderMemoryBudget budget(WebLoader::HtmlReaderMemoryBudgetBytes());
  const double cpu_before = ReapedChildrenCpu();
  const auto wall_before = std::chrono::steady_clock::now();
  std::string outcome;
  {
    WebLoader::HtmlReaders readers(budget);
    try {
      const auto lines = readers.BodyTextLines(html);
      outcome = lines ? std::to_string(lines->size()) + " lines" : "no body";
    } catch (const RAGLibrary::RagException& e) {
      outcome = e.what();
    }
  }
  const double cpu = ReapedChildrenCpu() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("%-7s %-12s %5zu MiB  cpu %6.1f s  wall %6.1f s  allowance %3u s (%.1fx)  %s\n", condition, shape.name,
              page_bytes / kMiB, cpu, wall, allowance, allowance / cpu, outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t page_bytes = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16) * kMiB;
  const int busy_count =
      argc > 2 ? std::atoi(argv[2]) : 2 * static_cast<int>(std::thread::hardware_concurrency());
  const Shape dense[] = {
      {"paragraphs", "", "<p>x"},
      {"breaks", "", "x<br>"},
      {"table_cells", "<table>", "<tr><td>a<td>b"},
  };
  for (const Shape& shape : dense) ReadOne("quiet", shape, page_bytes);
  const std::vector<pid_t> busy = StartBusyProcesses(busy_count);
  const std::string busy_name = "busy" + std::to_string(busy_count);
  for (const Shape& shape : dense) ReadOne(busy_name.c_str(), shape, page_bytes);
  StopBusyProcesses(busy);
  // Each element nested in the one before: gumbo's cost grows with the
  // square of the depth, so the page is refused at its allowance.
  ReadOne("quiet", {"nested", "", "<div>"}, page_bytes);
  return 0;
}
