#include "platform/http_client.h"

#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/fixture_server.h"

namespace {

using namespace std::chrono_literals;
using quillmark_test::FixtureServer;
using quillmark_test::TestCertificate;

platform::HttpResult Get(const std::string& url, std::chrono::nanoseconds timeout = 0ns) {
  return platform::HttpGet(url, {{"User-Agent", "quillmark-test"}}, timeout);
}

TEST(HttpClient, ResponsesComeBackWhateverTheirStatus) {
  FixtureServer server;
  platform::HttpResult ok = Get(server.Http("/page/simple.html"));
  ASSERT_FALSE(ok.error) << *ok.error;
  EXPECT_EQ(ok.response.status, 200);
  EXPECT_EQ(ok.response.reason, "OK");
  EXPECT_NE(ok.response.body.find("<p style=\"color: red\">Hi</p>"), std::string::npos);

  struct Case {
    std::string path;
    int status;
    std::string reason;
  };
  const Case cases[] = {{"/status/301", 301, "Moved Permanently"},  // not followed
                        {"/status/404", 404, "Not Found"},
                        {"/status/500", 500, "Internal Server Error"},
                        {"/bare-status/404", 404, "Not Found"}};  // standard phrase when none is sent
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    platform::HttpResult result = Get(server.Http(c.path));
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.response.status, c.status);
    EXPECT_EQ(result.response.reason, c.reason);
  }
}

TEST(HttpClient, RequestLineAndHostComeFromTheUrl) {
  FixtureServer server;
  const std::string port = std::to_string(server.http_port());
  platform::HttpResult result = Get("HTTP://127.0.0.1:" + port + "/echo#fragment");
  ASSERT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.response.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(result.response.body.find("\r\nHost: 127.0.0.1:" + port + "\r\n"), std::string::npos);
  EXPECT_NE(result.response.body.find("\r\nUser-Agent: quillmark-test\r\n"), std::string::npos);
}

TEST(HttpClient, FailuresComeBackAsErrorTexts) {
  FixtureServer server;
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {server.Http("/close-mid"), "partial message"},
      {"http://127.0.0.1:1/", "Connection refused"},
      {"ftp://127.0.0.1/", "unsupported URL scheme 'ftp'"},
      {"127.0.0.1/page", "URL has no scheme"},
      {"http:///path", "URL has no host"},
      {"http://127.0.0.1:99999/", "invalid port '99999' in URL"},
      {"http://user@127.0.0.1/", "user information in URLs is not supported"},
      {"http://127.0.0.1/a\r\nX-Injected: 1", "URL holds a space or a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    platform::HttpResult result = Get(c.url);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, c.error);
  }
}

TEST(HttpClient, SilentServerEndsInTimeOut) {
  FixtureServer server;
  platform::HttpResult result = Get(server.Http("/hang"), 300ms);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "The socket was closed due to a timeout");
}

TEST(HttpClient, TlsVerifiesTheCertificateAndTheHostName) {
  TestCertificate certificate;
  FixtureServer server(&certificate);
  // Not in the system's trust store: refused.
  platform::HttpResult refused = Get(server.Https("/page/simple.html"));
  ASSERT_TRUE(refused.error);
  EXPECT_NE(refused.error->find("certificate verify failed"), std::string::npos) << *refused.error;

  // Trusted through OpenSSL's own environment variable, the same server answers.
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  platform::HttpResult trusted = Get(server.Https("/echo"));
  ASSERT_FALSE(trusted.error) << *trusted.error;
  EXPECT_EQ(trusted.response.status, 200);
  EXPECT_EQ(trusted.response.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);

  // Trusted, but issued for 127.0.0.1 only: the name localhost does not match.
  platform::HttpResult wrong_name = Get("https://localhost:" + std::to_string(server.https_port()) + "/echo");
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(wrong_name.error);
  EXPECT_NE(wrong_name.error->find("certificate verify failed"), std::string::npos) << *wrong_name.error;
}

}  // namespace
