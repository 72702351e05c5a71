// Parse time of WebLoader::BodyTextLines on hostile pages (deep nesting,
// long runs of open or active formatting elements, many attributes), at
// growing sizes to show how the time grows, beside an ordinary page. Each
// hostile line also gives "vs-ordinary": its time over the time the
// ordinary page's bytes-per-second rate would need for the same bytes
// (about 1 for a linear parse).
//
// Every page runs in a child process, killed after the time limit and held
// to a memory limit, so one slow or exploding page does not stop the rest.
// With --before=FILE (an earlier output of this program, e.g. of the code
// before a change) each line also gives that time and the speed-up
// before/ours (above 1.00 means we are faster).
//
// Usage: html_text_lines_bench [--limit=SECONDS] [--memory-gib=N] [--runs=N]
//                              [--ordinary=FILE] [--before=FILE]
// Defaults: 120 s, 4 GiB, median of 5 runs for pages under a second (one
// run otherwise), and the Python docs' library/os.html from
// /tmp/pydoc (see bench/web_corpus_compare.py) if present, else a generated
// 1 MB page.
//
// Measured on the 8-core development machine, seconds per page, before and
// after hostile pages went to the capped reader (ordinary pages still parse
// with gumbo: os.html took 0.054 s before, 0.058 s after):
//   page                          before              after
//   1,000,000 nested <div>        > 120               0.150
//   500,000 unclosed <b><i>       > 120               0.085
//   one <p> with 200,000 attrs    > 120               0.009
//   100,000 nested <ul><li>       > 120               0.017
//   200,000 <p><b id=N>           crashed at 4 GiB    0.042
//   100,000 nested tables         0.229               0.047
//   40,000 nested <div>           3.39                0.004
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loaders/html_text_lines.h"
#include "tests/loaders/hostile_html_pages.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPythonDocsPage = "/tmp/pydoc/usr/share/doc/python3.11/html/library/os.html";

struct Options {
  int limit_seconds = 120;
  int memory_gib = 4;
  int runs = 5;
  std::string ordinary;
  std::string before;
};

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> page;
  std::vector<std::size_t> sizes;  // growing; the last is the full size
};

// What a child reports, or why it reported nothing.
struct Outcome {
  std::optional<double> seconds;
  std::size_t lines = 0;
  std::string failure;  // e.g. ">120s"
};

std::optional<std::string> Flag(const std::string& arg, const std::string& name) {
  std::string prefix = "--" + name + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ParseSeconds(const std::string& html, std::size_t& lines) {
  Clock::time_point start = Clock::now();
  std::optional<std::vector<std::string>> result = WebLoader::BodyTextLines(html);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  lines = result ? result->size() : 0;
  return seconds;
}

// In the child: a first run; if it took under a second it was the warm-up,
// and the median of runs more is reported.
void MeasureInChild(const std::function<std::string()>& make_page, int runs, int out_fd) {
  std::string html = make_page();
  std::size_t lines = 0;
  double seconds = ParseSeconds(html, lines);
  if (seconds < 1.0) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(ParseSeconds(html, lines));
    seconds = Median(times);
  }
  std::string report = fmt::format("{:.9f} {}\n", seconds, lines);
  ssize_t ignored = ::write(out_fd, report.data(), report.size());
  (void)ignored;
}

Outcome Measure(const std::function<std::string()>& make_page, const Options& options) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    rlim_t bytes = static_cast<rlim_t>(options.memory_gib) << 30;
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
    MeasureInChild(make_page, options.runs, fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome outcome;
  std::string report;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(options.limit_seconds);
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fd{fds[0], POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;  // the deadline check above ends the wait
    char buffer[256];
    ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    report.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) {
    outcome.failure = fmt::format(">{}s", options.limit_seconds);
  } else if (!report.empty()) {
    std::istringstream in(report);
    double seconds = 0;
    in >> seconds >> outcome.lines;
    outcome.seconds = seconds;
  } else if (WIFSIGNALED(status)) {
    // Under the address-space limit an exhausted allocation ends the
    // parse with an abort or a crash rather than an exception.
    outcome.failure = fmt::format("killed-by-signal-{}(memory-limit-{}GiB)", WTERMSIG(status), options.memory_gib);
  } else {
    outcome.failure = fmt::format("exit-status-{}", WEXITSTATUS(status));
  }
  return outcome;
}

// The time and line count, or the failure.
std::string Show(const Outcome& outcome) {
  return outcome.seconds ? fmt::format("{:.4f}s lines {}", *outcome.seconds, outcome.lines) : outcome.failure;
}

// "<shape> n=<size>" -> the "ours" field of an earlier output.
std::map<std::string, std::string> ReadBefore(const std::string& file) {
  std::map<std::string, std::string> before;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string program, shape, size, megabytes, label, ours;
    if (!(words >> program >> shape >> size >> megabytes >> label >> ours) || program != "html_text_lines" ||
        label != "ours") {
      continue;
    }
    before[shape + " " + size] = ours;
  }
  return before;
}

std::string BeforeColumns(const std::map<std::string, std::string>& before, const std::string& key,
                          const Outcome& ours) {
  auto found = before.find(key);
  if (found == before.end()) return "";
  std::string columns = " before " + found->second;
  const std::string& then = found->second;
  if (!ours.seconds || *ours.seconds <= 0) return columns;
  if (then.size() > 1 && then.back() == 's' && then.front() != '>') {
    return columns + fmt::format(" speedup {:.2f}", std::stod(then) / *ours.seconds);
  }
  if (then.front() == '>') {  // the earlier run hit its time limit
    return columns + fmt::format(" speedup >{:.2f}", std::stod(then.substr(1)) / *ours.seconds);
  }
  return columns;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (auto v = Flag(arg, "limit")) {
      options.limit_seconds = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = Flag(arg, "memory-gib")) {
      options.memory_gib = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = Flag(arg, "runs")) {
      options.runs = std::max(1, std::atoi(v->c_str()));
    } else if (auto v = Flag(arg, "ordinary")) {
      options.ordinary = *v;
    } else if (auto v = Flag(arg, "before")) {
      options.before = *v;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--limit=SECONDS] [--memory-gib=N] [--runs=N] [--ordinary=FILE] [--before=FILE]\n",
                   argv[0]);
      return 2;
    }
  }
  std::map<std::string, std::string> before;
  if (!options.before.empty()) before = ReadBefore(options.before);

  std::string ordinary_name = "generated";
  std::string ordinary_html;
  std::string ordinary_file = options.ordinary.empty() ? kPythonDocsPage : options.ordinary;
  if (std::ifstream in{ordinary_file, std::ios::binary}) {
    ordinary_html.assign(std::istreambuf_iterator<char>(in), {});
    ordinary_name = ordinary_file.substr(ordinary_file.find_last_of('/') + 1);
  } else if (!options.ordinary.empty()) {
    std::fprintf(stderr, "cannot read %s\n", options.ordinary.c_str());
    return 2;
  } else {
    ordinary_html = quillmark_test::OrdinaryPage(1 << 20);
  }
  Outcome ordinary = Measure([&] { return ordinary_html; }, options);
  double mb = ordinary_html.size() / 1e6;
  std::string ordinary_key = "ordinary(" + ordinary_name + ") n=1";
  std::printf("html_text_lines ordinary(%s) n=1 %.2fMB ours %s%s\n", ordinary_name.c_str(), mb,
              Show(ordinary).c_str(), BeforeColumns(before, ordinary_key, ordinary).c_str());
  std::fflush(stdout);
  std::optional<double> seconds_per_byte;
  if (ordinary.seconds) seconds_per_byte = *ordinary.seconds / ordinary_html.size();

  using namespace quillmark_test;
  // The smaller sizes show the growth within the time limit; the
  // misnested page also grows its tree quadratically, hence its sizes.
  const std::vector<Shape> shapes = {
      {"nested_div", NestedDivsPage, {10000, 20000, 40000, 1000000}},
      {"unclosed_b_i", UnclosedBoldItalicPage, {10000, 20000, 40000, 500000}},
      {"many_attributes", ManyAttributesPage, {10000, 20000, 40000, 200000}},
      {"nested_table", NestedTablesPage, {10000, 20000, 40000, 100000}},
      {"nested_span", NestedSpansPage, {10000, 20000, 40000, 200000}},
      {"nested_ul_li", NestedListsPage, {10000, 20000, 40000, 100000}},
      {"nested_svg_g", NestedSvgGroupsPage, {10000, 20000, 40000, 100000}},
      {"misnested_p_b", MisnestedFormattingPage, {1000, 2000, 4000, 200000}},
  };
  for (const Shape& shape : shapes) {
    for (std::size_t size : shape.sizes) {
      std::size_t bytes = shape.page(size).size();
      Outcome ours = Measure([&] { return shape.page(size); }, options);
      std::string ratio;
      if (ours.seconds && seconds_per_byte && *seconds_per_byte > 0) {
        ratio = fmt::format(" vs-ordinary {:.1f}", *ours.seconds / (*seconds_per_byte * bytes));
      }
      std::string key = fmt::format("{} n={}", shape.name, size);
      std::printf("html_text_lines %s %.2fMB ours %s%s%s\n", key.c_str(), bytes / 1e6, Show(ours).c_str(),
                  ratio.c_str(), BeforeColumns(before, key, ours).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
