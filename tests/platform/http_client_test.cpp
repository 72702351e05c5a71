#include "platform/http_client.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "platform/tls.h"
#include "tests/core/forked_child.h"
#include "tests/platform/fixture_server.h"
#include "tests/platform/process_of_its_own.h"
#include "tests/platform/tls_step_held.h"

// The address build carries UBSan, whose vptr checks probe memory through a
// pipe() of their own: with the descriptor table full they fail and report
// sound objects as broken.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMARK_ADDRESS_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMARK_ADDRESS_BUILD 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using quillmark_test::FixtureServer;
using quillmark_test::RunInForkedChild;
using quillmark_test::TestCertificate;

// Takes every free descriptor but `spare`, under a soft RLIMIT_NOFILE lowered
// to just above the highest one open; gives both back when destroyed.
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, highest + 1 + spare);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

  // Descriptors free right now, counted by taking them.
  int Free() const {
    std::vector<int> free;
    for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) free.push_back(fd);
    for (int fd : free) close(fd);
    return static_cast<int>(free.size());
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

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

// Servers may encode a body although the request asked for no coding; the
// caller gets the page's own bytes.
TEST(HttpClient, EncodedBodiesComeBackDecoded) {
  FixtureServer server;
  const std::string page = Get(server.Http("/page/simple.html")).response.body;
  ASSERT_FALSE(page.empty());
  struct Case {
    std::string kind;
    std::string body;
  };
  const Case cases[] = {
      {"gzip", page},
      {"x-gzip", page},          // an old alias, in capitals
      {"gzip-members", page},    // two gzip members one after the other
      {"deflate", page},         // zlib-wrapped, as HTTP means it
      {"raw-deflate", page},     // the bare stream some servers send instead
      {"gzip-identity", page},   // "gzip, identity"
      {"deflate-gzip", page},    // "deflate, gzip": undone from the last
      {"gzip-zero-padding", page},          // 1 MiB of zero bytes after the member, ignored as by gzip(1)
      {"gzip-one-zero", page},              // one zero byte, too short for a member header
      {"gzip-members-zero-padding", page},  // two members, then zeros
      {"identity", page},
      {"empty-gzip", ""},        // no content, whatever the field says
      {"empty-br", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    platform::HttpResult result = Get(server.Http("/encoded/" + c.kind));
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.response.status, 200);
    EXPECT_EQ(result.response.body, c.body);
  }
}

// A body that cannot be decoded is never handed on: the exchange fails,
// naming the coding.
TEST(HttpClient, UndecodableBodiesAreRefused) {
  FixtureServer server;
  struct Case {
    std::string kind;
    std::string error_start;
  };
  const Case cases[] = {
      {"br", "unsupported Content-Encoding 'br'"},
      {"gzip-br", "unsupported Content-Encoding 'br'"},
      {"corrupt-gzip", "Content-Encoding 'gzip': corrupt data ("},
      {"truncated-gzip", "Content-Encoding 'gzip': truncated data"},
      {"gzip-trailing", "Content-Encoding 'gzip': corrupt data ("},
      {"deflate-trailing", "Content-Encoding 'deflate': data after the end of the stream"},
      // Only a run of zeros up to the end is padding.
      {"gzip-zeros-then-junk", "Content-Encoding 'gzip': corrupt data ("},
      {"gzip-zeros-then-member", "Content-Encoding 'gzip': corrupt data ("},
      {"deflate-zero-padding", "Content-Encoding 'deflate': data after the end of the stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    platform::HttpResult result = Get(server.Http("/encoded/" + c.kind));
    ASSERT_TRUE(result.error) << result.response.body;
    EXPECT_EQ(result.error->rfind(c.error_start, 0), 0u) << *result.error;
  }
}

// A few hundred KiB of gzip may expand to any size: the body limit holds for
// the decoded bytes too, to the byte.
TEST(HttpClient, DecodedBodyIsBoundLikeAReceivedOne) {
  FixtureServer server;
  const std::string limit = std::to_string(platform::kMaxHttpBodyBytes);
  platform::HttpResult at_limit = Get(server.Http("/gzip-zeros/" + limit));
  ASSERT_FALSE(at_limit.error) << *at_limit.error;
  EXPECT_EQ(at_limit.response.body.size(), platform::kMaxHttpBodyBytes);

  platform::HttpResult beyond = Get(server.Http("/gzip-zeros/" + std::to_string(platform::kMaxHttpBodyBytes + 1)));
  ASSERT_TRUE(beyond.error);
  EXPECT_EQ(*beyond.error, "Content-Encoding 'gzip': decoded body larger than " + limit + " bytes");
}

TEST(HttpClient, SilentServerEndsInTimeOut) {
  FixtureServer server;
  platform::HttpResult result = Get(server.Http("/hang"), 300ms);
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "The socket was closed due to a timeout");
}

// A host (a child of this process) that fetches a page the server holds
// until the test lets it go: over https or not, and answered while the
// host is stopped (the answer is waiting when it goes on) or only once it
// has gone on.
struct StoppedHost {
  bool https;
  bool answered_while_stopped;
};

// Whether the server has read the request for /held/name, asked in turns
// of a second until it has, or until the host has written its result or
// ended (result_fd readable).
bool HeldRequestReceived(const FixtureServer& server, const std::string& name, int result_fd) {
  while (true) {
    const platform::HttpResult asked = Get(server.Http("/received/" + name + "/1000"));
    if (!asked.error && asked.response.body == "yes") return true;
    pollfd ended{result_fd, POLLIN, 0};
    if (poll(&ended, 1, 0) != 0) return false;
  }
}

// The state letter of /proc/<pid>/stat ('T' once stopped), or 0 once gone.
char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// The hosts, each fetching its page with the given timeout and stopped for
// `stop` once the server has its request (a host on a busy machine may take
// seconds to get there, and the answer must not wait on that), then
// continued; answered while stopped, or a quarter of the timeout after it
// went on. What each got: "page" when it came whole with status 200,
// otherwise the error text.
std::vector<std::string> PagesOfStoppedHosts(const FixtureServer& server, const std::vector<StoppedHost>& wanted,
                                             std::chrono::milliseconds timeout, std::chrono::milliseconds stop) {
  struct Host {
    std::string name;
    pid_t pid = -1;
    int result = -1;
  };
  std::vector<Host> hosts;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Names of this process's own: a repeated test asks the same server.
    const std::string name = std::to_string(getpid()) + "-" + std::to_string(i);
    const std::string path = "/held/" + name;
    const std::string url = wanted[i].https ? server.Https(path) : server.Http(path);
    int result[2];
    if (pipe(result) != 0) return {"no pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
      close(result[0]);
      const platform::HttpResult got = Get(url, timeout);
      const std::string text = got.error ? *got.error : got.response.status == 200 ? "page" : "another status";
      std::_Exit(write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    close(result[1]);
    hosts.push_back({name, pid, result[0]});
  }
  // Each host on a timeline of its own, so that none waits for another.
  std::vector<std::thread> timelines;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    timelines.emplace_back([&, i] {
      const Host& host = hosts[i];
      if (!HeldRequestReceived(server, host.name, host.result)) return;
      kill(host.pid, SIGSTOP);
      for (char state; (state = ProcessState(host.pid)) != 'T' && state != 'Z' && state != 0;) {
        std::this_thread::sleep_for(1ms);
      }
      const std::string release = server.Http("/release/" + host.name);
      if (wanted[i].answered_while_stopped) Get(release);
      std::this_thread::sleep_for(stop);
      kill(host.pid, SIGCONT);
      if (!wanted[i].answered_while_stopped) {
        std::this_thread::sleep_for(timeout / 4);
        Get(release);
      }
    });
  }
  std::vector<std::string> got;
  for (const Host& host : hosts) {
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(host.result, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(host.result);
    int status = 0;
    waitpid(host.pid, &status, 0);
    got.push_back(text.empty() ? "the host ended with status " + std::to_string(status) : text);
  }
  for (std::thread& timeline : timelines) timeline.join();
  return got;
}

// Ctrl-Z, or a debugger, stops the host in the middle of its exchange, for
// twice the exchange's timeout: time in which the host did not run does
// not count. Its server answers while it is stopped (the answer is waiting
// when it goes on), or only once it has gone on.
void ExpectStoppedHostsKeepTheirPages(const FixtureServer& server, const TestCertificate& certificate) {
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  // The timeout leaves the hosts several times what they need here and now
  // unstopped: the exchange itself (measured) and a second's wait.
  std::chrono::nanoseconds exchange{0};
  for (const std::string& url : {server.Http("/slow/0"), server.Https("/slow/0")}) {
    const auto start = std::chrono::steady_clock::now();
    const platform::HttpResult result = Get(url);
    exchange = std::max<std::chrono::nanoseconds>(exchange, std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(result.error) << url << ": " << *result.error;
  }
  const auto timeout =
      std::chrono::ceil<std::chrono::milliseconds>(std::max<std::chrono::nanoseconds>(3s, 4 * (1s + exchange)));
  const auto stop = 2 * timeout;
  SCOPED_TRACE("exchange " + std::to_string(exchange.count() / 1000000) + " ms, timeout " +
               std::to_string(timeout.count()) + " ms");
  const std::vector<std::string> got = PagesOfStoppedHosts(
      server, {{false, true}, {true, true}, {false, false}, {true, false}}, timeout, stop);
  EXPECT_EQ(got, (std::vector<std::string>{"page", "page", "page", "page"}));
}

TEST(HttpClient, StoppedHostKeepsItsPage) {
  // In a process of its own: its first https request fixes the trust store.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCertificate certificate;
  FixtureServer server(&certificate);
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectStoppedHostsKeepTheirPages(server, certificate));
}

struct TrustedRequest {
  bool trust;  // SSL_CERT_FILE names the certificate when the request starts
  std::string url;
  bool answered;  // false: refused with "certificate verify failed"
};

void ExpectRequestsInTurn(const std::vector<TrustedRequest>& requests, const TestCertificate& certificate) {
  for (const TrustedRequest& request : requests) {
    SCOPED_TRACE(request.url);
    if (request.trust) {
      setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    platform::HttpResult result = Get(request.url);
    if (request.answered) {
      ASSERT_FALSE(result.error) << *result.error;
      EXPECT_EQ(result.response.status, 200);
      EXPECT_EQ(result.response.body.rfind("GET /echo HTTP/1.1\r\n", 0), 0u);
    } else {
      ASSERT_TRUE(result.error);
      EXPECT_NE(result.error->find("certificate verify failed"), std::string::npos) << *result.error;
    }
  }
}

// The process's TLS context is made at its first https request, with the
// trust store as SSL_CERT_FILE names it then: each trust setting is checked
// in a process of its own, whose first https request sees it.
TEST(HttpClient, TlsVerifiesTheCertificateAndTheHostName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCertificate certificate;
  FixtureServer server(&certificate);
  const std::string page = server.Https("/page/simple.html");
  const std::string echo = server.Https("/echo");
  // Trusted, but issued for 127.0.0.1 only: the name localhost does not match.
  const std::string wrong_name = "https://localhost:" + std::to_string(server.https_port()) + "/echo";
  struct Case {
    const char* name;
    std::vector<TrustedRequest> requests;
  };
  const Case cases[] = {
      // Not in the system's trust store: refused.
      {"untrusted", {{false, page, false}}},
      // Trusted through OpenSSL's own environment variable, the same server answers.
      {"trusted", {{true, echo, true}}},
      {"trusted_wrong_name", {{true, wrong_name, false}}},
      // A session of the verified name is never resumed for another name.
      {"wrong_name_after_trusted", {{true, echo, true}, {true, wrong_name, false}}},
      // The trust store is read once, at the first https request.
      {"trust_kept", {{true, echo, true}, {false, echo, true}}},
      {"distrust_kept", {{false, echo, false}, {true, echo, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectRequestsInTurn(c.requests, certificate));
  }
}

void ExpectTlsSessionResumed(const FixtureServer& server, const TestCertificate& certificate) {
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  for (const char* want : {"new", "resumed", "resumed"}) {
    platform::HttpResult result = Get(server.Https("/tls-session"));
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(result.response.body, want);
  }
}

// A host's next pages resume the TLS session of its first.
TEST(HttpClient, TlsSessionsAreResumedForTheSameHostAndPort) {
  // A process of its own, whose first https request trusts the certificate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCertificate certificate;
  FixtureServer server(&certificate);
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectTlsSessionResumed(server, certificate));
}

// A fork that meets a TLS step longer than its bound goes ahead without
// it: the child refuses https with the gate's RagException, and still reads
// plain http.
TEST(HttpClient, ChildForkedDuringALongTlsStepRefusesHttpsOnly) {
  TestCertificate certificate;
  FixtureServer server(&certificate);
  std::optional<int> child;
  {
    quillmark_test::TlsStepHeld step_held;
    child = RunInForkedChild([&]() -> int {
      try {
        Get(server.Https("/echo"));
        return 1;
      } catch (const RAGLibrary::RagException& e) {
        if (!quillmark_test::IsTlsRefusal(e.what())) return 2;
      }
      platform::HttpResult plain = Get(server.Http("/echo"));
      return !plain.error && plain.response.status == 200 ? 0 : 3;
    });
  }
  EXPECT_EQ(child, 0);
}

// Forks at random moments of https exchanges on other threads, from the
// first (which makes the process's TLS context) on: no child finds a lock
// of OpenSSL's held, and each makes an https exchange of its own. A child
// forked while a step ran past the fork's bound (on a machine so loaded
// that a step of milliseconds takes a quarter of a second) refuses TLS
// instead, as it must.
void ExpectChildrenForkedDuringHttpsExchangesMakeTheirOwn(const FixtureServer& server,
                                                          const TestCertificate& certificate) {
  constexpr int kExchangers = 4;
  constexpr int kForks = 100;
  enum Outcome { kAnswered = 0, kRefused = 1, kFailed = 2 };
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> failed_exchanges{0};
  std::vector<std::thread> exchangers;
  for (int i = 0; i < kExchangers; ++i) {
    exchangers.emplace_back([&] {
      while (!stop.load()) {
        if (Get(server.Https("/echo")).error) failed_exchanges.fetch_add(1);
      }
    });
  }
  std::mt19937 random(7);
  std::vector<std::optional<int>> children;
  for (int i = 0; i < kForks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(0, 5000)(random)));
    children.push_back(RunInForkedChild([&]() -> int {
      try {
        platform::HttpResult result = Get(server.Https("/echo"));
        return !result.error && result.response.status == 200 ? kAnswered : kFailed;
      } catch (const RAGLibrary::RagException&) {
        return kRefused;
      }
    }));
  }
  stop.store(true);
  for (std::thread& exchanger : exchangers) exchanger.join();
  EXPECT_EQ(failed_exchanges.load(), 0);
  EXPECT_EQ(std::count(children.begin(), children.end(), std::nullopt), 0) << "children hung";
  EXPECT_EQ(std::count(children.begin(), children.end(), std::optional<int>(kFailed)), 0);
  EXPECT_GT(std::count(children.begin(), children.end(), std::optional<int>(kAnswered)), 0);
}

TEST(HttpClient, ChildrenForkedDuringHttpsExchangesMakeTheirOwn) {
#ifdef QUILLMARK_ADDRESS_BUILD
  // GCC 12's AddressSanitizer has no fork handler of its own: a child forked
  // while another thread holds its allocator's lock waits on it for ever.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  // A process of its own, whose first https request trusts the certificate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCertificate certificate;
  FixtureServer server(&certificate);
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectChildrenForkedDuringHttpsExchangesMakeTheirOwn(server, certificate));
}

// With no descriptor to spare, whichever step runs out (the event loop's own
// descriptors, the connection's socket), the fetch fails with the system's
// reason and leaves no descriptor behind; given one more at a time, it
// eventually goes through.
void ExpectUsedUpDescriptorsReportedAsSuch(const FixtureServer& server, const TestCertificate& certificate) {
  setenv("SSL_CERT_FILE", certificate.cert.c_str(), 1);
  for (const std::string& url : {server.Http("/echo"), server.Https("/echo")}) {
    SCOPED_TRACE(url);
    // Any one-time set-up (OpenSSL's, the process's TLS context) happens
    // with descriptors to spare.
    platform::HttpResult warm_up = Get(url);
    EXPECT_FALSE(warm_up.error) << *warm_up.error;
    bool fetched = false;
    for (int spare = 0; spare < 16 && !fetched; ++spare) {
      SCOPED_TRACE(spare);
      DescriptorsUsedUp used_up(spare);
      platform::HttpResult result = Get(url);
      EXPECT_EQ(used_up.Free(), spare);
      fetched = !result.error;
      if (result.error) EXPECT_EQ(*result.error, "Too many open files");
    }
    EXPECT_TRUE(fetched);
  }
}

TEST(HttpClient, UsedUpDescriptorsAreReportedAsSuch) {
#ifdef QUILLMARK_ADDRESS_BUILD
  GTEST_SKIP() << "UBSan needs descriptors of its own";
#endif
  // A process of its own, whose first https request trusts the certificate.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestCertificate certificate;
  FixtureServer server(&certificate);
  EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectUsedUpDescriptorsReportedAsSuch(server, certificate));
}

}  // namespace
