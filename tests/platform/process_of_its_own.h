#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quillmark_test {

// Runs check, then ends the process: 0 when every expectation held, else 1
// with the failures on standard error for EXPECT_EXIT to show.
[[noreturn]] inline void ExitWithFailures(const std::function<void()>& check) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
    check();
  }
  for (int i = 0; i < failures.size(); ++i) {
    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", failure.file_name() ? failure.file_name() : "?", failure.line_number(),
                 failure.message());
  }
  std::fflush(stderr);
  std::_Exit(failures.size() == 0 ? 0 : 1);
}

}  // namespace quillmark_test

// Runs check in a death test's process, whose failures are reported here.
// With the "threadsafe" death-test style that process is this program run
// anew (up to this point of the test), not a fork: nothing the test process
// set up once per process (a TLS context, a seccomp filter) is in it.
#define EXPECT_IN_PROCESS_OF_ITS_OWN(check) \
  EXPECT_EXIT(::quillmark_test::ExitWithFailures([&] { check; }), ::testing::ExitedWithCode(0), "")
