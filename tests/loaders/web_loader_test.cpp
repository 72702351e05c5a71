/*
 * Tests WebLoader against a local FixtureServer. The constructor takes a list of {URL, number}
 * requests and a worker count, and fetches every page before it returns. A successful fetch writes
 * "Scrapped <url>" to standard output; a failed one writes a single line to standard error and
 * leaves no record. GetTextContent then looks up one URL's lines, and GetKeywordOccurences counts
 * a keyword across all stored lines. Each test captures output around the constructor, so the
 * printed lines and the stored records are checked together.
 */
#include "loaders/web_loader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "tests/platform/fixture_server.h"

namespace {

using quillmark_test::FixtureServer;
using quillmark_test::TestCertificate;
using RAGLibrary::DataExtractRequestStruct;
using Requests = std::vector<DataExtractRequestStruct>;

// The lines expected from /page/simple.html, as "font-size: <size or default>, text: <text>", in
// document order; the plain and gzip tests both compare against this whole list.
const std::vector<std::string> kSimpleLines = {
    "font-size: default, text: Fixture page",  "font-size: 20px, text: Hi",
    "font-size: 20px, text: Fish & chips",     "font-size: default, text: Shouting style",
    "font-size: default, text: var x = 1;",
};

TEST(WebLoader, PageBecomesFontSizedLines) {
  FixtureServer server;
  const std::string url = server.Http("/page/simple.html");
  testing::internal::CaptureStdout();
  // With 0 workers the fetch is already done when the constructor returns, because its "Scrapped"
  // line is read right after; the second request field (7) leaves the recorded lines unchanged.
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
  // Each URL is paired with its exact standard-error line: "Non OK status" for an answer with a
  // non-OK status, and "Erro when sending request to" for a failure to send, receive or decode.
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
    // A failed fetch prints no "Scrapped" line.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_FALSE(loader.GetTextContent(c.url));
  }
  // A certificate outside the trust store is refused.
  testing::internal::CaptureStderr();
  // The test certificate is not trusted, so only the message's prefix and the "certificate verify
  // failed" substring are checked; the rest of the text comes from the TLS layer.
  WebLoader::WebLoader loader({{server.Https("/page/simple.html"), 0}}, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Erro when sending request to: " + server.Https("/page/simple.html") + " error: ", 0), 0u);
  EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
}

TEST(WebLoader, HostilePagesLoadWithTheirText) {
  // Pages that used to hold a worker for hours: nesting a million deep,
  // half a million formatting elements left open, 200,000 attributes.
  FixtureServer server;
  const std::string divs = server.Http("/hostile/divs/1000000");
  const std::string bold_italic = server.Http("/hostile/bold-italic/500000");
  const std::string attributes = server.Http("/hostile/attributes/200000");
  testing::internal::CaptureStdout();
  WebLoader::WebLoader loader({{divs, 0}, {bold_italic, 0}, {attributes, 0}}, 0);
  // The "Scrapped" lines are read and discarded so that they stay out of the test log.
  testing::internal::GetCapturedStdout();
  const std::vector<std::string> deep = {"font-size: default, text: deep text"};
  // Dereferencing assumes a record exists; a missing one would crash the test instead of failing a
  // check.
  EXPECT_EQ(loader.GetTextContent(divs)->textContent, deep);
  EXPECT_EQ(loader.GetTextContent(bold_italic)->textContent, deep);
  EXPECT_EQ(loader.GetTextContent(attributes)->textContent, std::vector<std::string>{"font-size: default, text: text"});
}

TEST(WebLoader, WorkersKeepEachPageToItself) {
  FixtureServer server;
  const std::string simple = server.Http("/page/simple.html");
  const std::string deep = server.Http("/deep/100000");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Three workers share four requests: the simple page twice, a deep page and a 404. This checks
  // that one worker's page never ends up under another URL.
  WebLoader::WebLoader loader({{simple, 0}, {deep, 0}, {server.Http("/status/404"), 0}, {simple, 0}}, 3);
  RAGLibrary::UpperKeywordData hits = loader.GetKeywordOccurences("text: ");
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  // Each simple page yields 5 lines containing "text: " and the deep page yields 1, giving 2*5+1 =
  // 11. So the duplicate URL is counted twice, and the 404 adds nothing.
  EXPECT_EQ(hits.totalOccurences, 2 * 5 + 1);
  EXPECT_EQ(loader.GetTextContent(deep)->textContent, std::vector<std::string>{"font-size: default, text: deep text"});
  EXPECT_EQ(loader.GetTextContent(simple)->textContent, kSimpleLines);
  // Both copies of the simple page count under the single key for that URL, giving 10.
  EXPECT_EQ(hits.keywordDataPerFile.at(simple).occurrences, 10);
}

TEST(WebLoader, SilentServerIsGivenUpOnByDefault) {
  // The loader asks for no particular time-out; the client's default still
  // ends the exchange, so neither the worker nor the reader hangs.
  FixtureServer server;
  const std::string url = server.Http("/hang");
  testing::internal::CaptureStderr();
  // A single worker; the error line comes from the client's default time-out, because the loader
  // sets none.
  WebLoader::WebLoader loader({{url, 0}}, 1);
  EXPECT_FALSE(loader.GetTextContent(url));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Erro when sending request to: " + url + " error: The socket was closed due to a timeout\n");
}

TEST(WebLoader, NegativeWorkerCountIsRefused) {
  // The request list is empty, so the throw comes from the negative count alone.
  EXPECT_THROW(WebLoader::WebLoader({}, -1), RAGLibrary::RagException);
}

}  // namespace
