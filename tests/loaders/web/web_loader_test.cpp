#include "loaders/web/web_loader.h"

#include <sys/resource.h>

#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "platform/tls.h"
#include "tests/core/forked_child.h"
#include "tests/loaders/web/html_reader_test_support.h"
#include "tests/platform/fixture_server.h"
#include "tests/platform/tls_step_held.h"

namespace {

using quillmark_test::FixtureServer;
using quillmark_test::TestCertificate;
using RAGLibrary::DataExtractRequestStruct;
using Requests = std::vector<DataExtractRequestStruct>;

const std::vector<std::string> kSimpleLines = {
    "font-size: default, text: Fixture page",  "font-size: 20px, text: Hi",
    "font-size: 20px, text: Fish & chips",     "font-size: default, text: Shouting style",
    "font-size: default, text: var x = 1;",
};

TEST(WebLoader, PageBecomesFontSizedLines) {
  FixtureServer server;
  const std::string url = server.Http("/page/simple.html");
  testing::internal::CaptureStdout();
  WebLoader::WebLoader loader({{url, 7}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scrapped " + url + "\n");
  std::optional<RAGLibrary::LoaderDataStruct> record = loader.GetTextContent(url);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->fileIdentifer, url);
  EXPECT_EQ(record->textContent, kSimpleLines);
  // Found only under the URL exactly as requested.
  EXPECT_FALSE(loader.GetTextContent(url + "#"));
}

// A server that gzips the page unasked: the lines are the page's, not those
// of its compressed bytes.
TEST(WebLoader, GzipEncodedPageGivesItsLines) {
  FixtureServer server;
  const std::string url = server.Http("/encoded/gzip");
  testing::internal::CaptureStdout();
  WebLoader::WebLoader loader({{url, 0}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scrapped " + url + "\n");
  std::optional<RAGLibrary::LoaderDataStruct> record = loader.GetTextContent(url);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->textContent, kSimpleLines);
}

TEST(WebLoader, FailedFetchesAreReportedAndLeaveNoRecord) {
  TestCertificate certificate;
  FixtureServer server(&certificate);
  struct Case {
    std::string url;
    std::string line;
  };
  const Case cases[] = {
      {server.Http("/status/301"), "Non OK status " + server.Http("/status/301") + " from response: Moved Permanently(301)"},
      {server.Http("/status/404"), "Non OK status " + server.Http("/status/404") + " from response: Not Found(404)"},
      {server.Http("/status/500"),
       "Non OK status " + server.Http("/status/500") + " from response: Internal Server Error(500)"},
      {server.Http("/close-mid"), "Erro when sending request to: " + server.Http("/close-mid") + " error: partial message"},
      {"notaurl", "Erro when sending request to: notaurl error: URL has no scheme"},
      {server.Http("/encoded/br"),
       "Erro when sending request to: " + server.Http("/encoded/br") + " error: unsupported Content-Encoding 'br'"},
      // A refused answer keeps its status line, whatever its body's coding.
      {server.Http("/encoded-status/404/br"),
       "Non OK status " + server.Http("/encoded-status/404/br") + " from response: Not Found(404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    WebLoader::WebLoader loader({{c.url, 0}}, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_FALSE(loader.GetTextContent(c.url));
  }
  // A certificate outside the trust store is refused.
  testing::internal::CaptureStderr();
  WebLoader::WebLoader loader({{server.Https("/page/simple.html"), 0}}, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Erro when sending request to: " + server.Https("/page/simple.html") + " error: ", 0), 0u);
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
}

// A child forked while a TLS step of another thread ran past the fork's
// bound refuses https: a loader without workers raises the refusal rather
// than lose the page on a line of standard error.
TEST(WebLoader, ChildForkedDuringALongTlsStepRaisesTheRefusalForHttpsPages) {
  TestCertificate certificate;
  FixtureServer server(&certificate);
  const std::string page = server.Https("/page/simple.html");
  std::optional<int> child;
  {
    quillmark_test::TlsStepHeld step_held;
    child = quillmark_test::RunInForkedChild([&]() -> int {
      try {
        WebLoader::WebLoader loader({{page, 0}}, 0);
        return 1;
      } catch (const RAGLibrary::RagException& e) {
        return quillmark_test::IsTlsRefusal(e.what()) ? 0 : 2;
      }
    });
  }
  EXPECT_EQ(child, 0);
}

long MaxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(WebLoader, HostilePagesEndWithinTheReadersLimits) {
  // Each page costs gumbo tens of seconds to hours, or gigabytes, for its
  // few hundred kilobytes. Parsed apart from this process under limits,
  // each ends in seconds: refused the documented way when it passes them
  // (1: time, 2: memory, 3: bytes of lines), eight workers at once, and
  // this process's own memory stays where it was.
  FixtureServer server;
  enum Outcome { kLines, kTime, kMemory, kMemoryOrTime, kBytes };
  struct Case {
    std::string path;
    Outcome outcome;
  };
  // The sanitized builds give a page twice the CPU time while gumbo,
  // built without them, runs nearly as fast: these two, whose cost grows
  // with the square of their elements, come twice as long there (at the
  // plain length they were once parsed within the time).
  const std::string deep = quillmark_test::kSanitized ? "200000" : "100000";
  const std::string forms = quillmark_test::kSanitized ? "174756" : "87378";
  const Case cases[] = {
      {"/hostile/divs/" + deep, kTime},
      {"/hostile/bold-italic/200000", kTime},
      {"/hostile/attributes/200000", kTime},
      {"/hostile/template-forms/" + forms, kTime},
      {"/hostile/template-col/160000", kTime},
      {"/hostile/body-attributes/81515", kTime},
      {"/hostile/annotation-attributes/200000", kTime},
      {"/hostile/isindex/50000", kTime},
      {"/hostile/optgroups/100000", kTime},
      // These fill memory while they spend time: which runs out first
      // depends on the build's speed.
      {"/hostile/rebuilt-value/200000", kMemoryOrTime},
      {"/hostile/rebuilt-attributes/4000", kMemoryOrTime},
      {"/hostile/svg-cdata/5000", kMemoryOrTime},
      {"/hostile/misnested/200000", kMemoryOrTime},
      {"/hostile/repeated-size/4000", kBytes},
      // One 512 KB size shared by 70,000 elements: one line, not 70,000 copies.
      {"/hostile/long-size/70000", kLines},
  };
  Requests requests;
  std::map<Outcome, std::size_t> expected;
  for (const Case& c : cases) {
    requests.push_back({server.Http(c.path), 0});
    ++expected[c.outcome];
  }
  const long resident = MaxResidentKilobytes();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::optional<WebLoader::WebLoader> loader(std::in_place, requests, 8);
  const std::string size = "1" + std::string(512 << 10, 'a') + "px";
  // Checked once standard output is back: gtest reports failures there.
  std::map<std::string, std::optional<RAGLibrary::LoaderDataStruct>> records;
  for (const Case& c : cases) records[c.path] = loader->GetTextContent(server.Http(c.path));
  loader.reset();
  testing::internal::GetCapturedStdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<RAGLibrary::LoaderDataStruct>& record = records[c.path];
    EXPECT_EQ(record.has_value(), c.outcome == kLines);
    if (record) EXPECT_EQ(record->textContent, std::vector<std::string>{"font-size: " + size + ", text: x"});
  }
  const std::string err = testing::internal::GetCapturedStderr();
  auto lines = [&](int status) { return Count(err, fmt::format("Failed to parse HTML document with status: {}\n", status)); };
  EXPECT_GE(lines(1), expected[kTime]) << err;
  EXPECT_GE(lines(2), expected[kMemory]) << err;
  EXPECT_EQ(lines(1) + lines(2), expected[kTime] + expected[kMemory] + expected[kMemoryOrTime]) << err;
  EXPECT_EQ(lines(3), expected[kBytes]) << err;
  EXPECT_EQ(Count(err, "\n"), std::size(cases) - expected[kLines]) << err;
  EXPECT_LT(MaxResidentKilobytes() - resident, 200 * 1024);
}

TEST(WebLoader, PageWithoutBodyGivesNoRecord) {
  FixtureServer server;
  const std::string url = server.Http("/page/frameset.html");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WebLoader::WebLoader loader({{url, 0}}, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Scrapped " + url + "\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(loader.GetTextContent(url));
}

TEST(WebLoader, WorkersKeepEachPageToItself) {
  FixtureServer server;
  const std::string simple = server.Http("/page/simple.html");
  const std::string deep = server.Http("/deep/1000");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WebLoader::WebLoader loader({{simple, 0}, {deep, 0}, {server.Http("/status/404"), 0}, {simple, 0}}, 3);
  RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("text: ");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hits.totalOccurences, 2 * 5 + 1);
  EXPECT_EQ(loader.GetTextContent(deep)->textContent, std::vector<std::string>{"font-size: default, text: deep text"});
  EXPECT_EQ(loader.GetTextContent(simple)->textContent, kSimpleLines);
  EXPECT_EQ(hits.keywordDataPerFile.at(simple).occurrences, 10);
}

TEST(WebLoader, SilentServerIsGivenUpOnByDefault) {
  // The loader asks for no particular time-out; the client's default still
  // ends the exchange, so neither the worker nor the reader hangs.
  FixtureServer server;
  const std::string url = server.Http("/hang");
  testing::internal::CaptureStderr();
  WebLoader::WebLoader loader({{url, 0}}, 1);
  EXPECT_FALSE(loader.GetTextContent(url));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Erro when sending request to: " + url + " error: The socket was closed due to a timeout\n");
}

TEST(WebLoader, NegativeWorkerCountIsRefused) {
  EXPECT_THROW(WebLoader::WebLoader({}, -1), RAGLibrary::RagException);
}

}  // namespace
