#include "platform/openai_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/rag_exception.h"
#include "platform/tls.h"
#include "tests/core/forked_child.h"
#include "tests/platform/fake_openai_server.h"
#include "tests/platform/process_of_its_own.h"
#include "tests/platform/tls_step_held.h"

namespace {

using nlohmann::json;
using quillmark_test::Header;
using quillmark_test::RunInForkedChild;
using quillmark_test::SharedServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets or unsets environment variables for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A client of its own (not the process-wide one) talking to the shared server.
openai::OpenAI LocalClient(const std::string& token) {
  return openai::OpenAI(token, "", true, SharedServer().Base() + "/");
}

const json kRequest = {{"model", "text-embedding-ada-002"}, {"input", "a b "}};

class OpenAIClientTest : public ::testing::Test {
 protected:
  void SetUp() override { SharedServer().Reset(); }
};

TEST_F(OpenAIClientTest, BaseAddressFromArgumentVariableOrDefault) {
  struct Case {
    const char* name;
    const char* argument;
    const char* variable;  // nullptr: unset
    std::string want;
  };
  const Case kCases[] = {
      {"argument_wins", "http://h/x/", "http://env", "http://h/x/"},
      {"variable_gets_a_slash", "", "http://env/v1", "http://env/v1/"},
      {"empty_variable_is_set", "", "", "/"},
      {"default", "", nullptr, "https://api.openai.com/v1/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv base("OPENAI_API_BASE", c.variable);
    EXPECT_EQ(openai::OpenAI("k", "", true, c.argument).BaseUrl(), c.want);
  }
}

TEST_F(OpenAIClientTest, KeyFromTokenElseVariable) {
  struct Case {
    const char* name;
    const char* token;
    const char* variable;
    std::string want;
  };
  const Case kCases[] = {
      {"token_wins", "sk-token", "sk-env", "Bearer sk-token"},
      {"variable", "", "sk-env", "Bearer sk-env"},
      {"none", "", nullptr, "Bearer "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedServer().Reset();
    ScopedEnv key("OPENAI_API_KEY", c.variable);
    LocalClient(c.token).Embeddings(kRequest);
    const json records = SharedServer().Requests();
    ASSERT_EQ(records.size(), 1u);
    // Some Python versions strip the blank that an empty key leaves.
    std::string got = Header(records[0], "Authorization");
    if (got == "Bearer") got += " ";
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(OpenAIClientTest, PostsCompactSortedUtf8BodyWithTwoHeadersInOrder) {
  const json request = {{"model", "m"}, {"input", "caf\xc3\xa9 \"q\" \\ \n"}};
  const json answer = LocalClient("sk-1").Embeddings(request);
  EXPECT_EQ(answer["data"][0]["embedding"].size(), 4u);

  const json records = SharedServer().Requests();
  ASSERT_EQ(records.size(), 1u);
  const json& record = records[0];
  EXPECT_EQ(record["path"], "/embeddings");
  EXPECT_EQ(record["body"].get<std::string>(), "{\"input\":\"caf\xc3\xa9 \\\"q\\\" \\\\ \\n\",\"model\":\"m\"}");
  std::vector<std::string> names;
  for (const auto& pair : record["headers"]) names.push_back(pair[0].get<std::string>());
  const auto content_type = std::find(names.begin(), names.end(), "Content-Type");
  const auto authorization = std::find(names.begin(), names.end(), "Authorization");
  ASSERT_NE(content_type, names.end());
  ASSERT_NE(authorization, names.end());
  EXPECT_LT(content_type, authorization);
  EXPECT_EQ(Header(record, "Content-Type"), "application/json");
  EXPECT_EQ(Header(record, "Authorization"), "Bearer sk-1");
  EXPECT_EQ(Header(record, "OpenAI-Organization"), "<none>");
}

TEST_F(OpenAIClientTest, OrganizationHeaderFollowsAuthorization) {
  openai::OpenAI client("sk-1", "org-7", true, SharedServer().Base() + "/");
  client.Embeddings(kRequest);
  const json record = SharedServer().Requests()[0];
  EXPECT_EQ(Header(record, "OpenAI-Organization"), "org-7");
  std::vector<std::string> names;
  for (const auto& pair : record["headers"]) names.push_back(pair[0].get<std::string>());
  const auto authorization = std::find(names.begin(), names.end(), "Authorization");
  ASSERT_NE(authorization, names.end());
  ASSERT_NE(authorization + 1, names.end());
  EXPECT_EQ(*(authorization + 1), "OpenAI-Organization");
}

TEST_F(OpenAIClientTest, TextThatIsNotUtf8IsRefusedBeforeSending) {
  EXPECT_THROW(LocalClient("k").Embeddings({{"input", "bad \xff byte"}}), json::type_error);
  EXPECT_TRUE(SharedServer().Requests().empty());
}

TEST_F(OpenAIClientTest, AnswersBecomeJsonNullOrErrors) {
  SharedServer().Script(json::array({
      {{"kind", "raw"}, {"body", "<html>502</html>"}, {"status", 502}},
      {{"kind", "raw"}, {"body", ""}},
      {{"kind", "json"}, {"value", {{"data", json::array()}}}},
      {{"kind", "json"}, {"value", json::array({1, 2})}},
  }));
  openai::OpenAI client = LocalClient("k");
  EXPECT_TRUE(client.Embeddings(kRequest).is_null());
  EXPECT_TRUE(client.Embeddings(kRequest).is_null());
  EXPECT_EQ(client.Embeddings(kRequest), json({{"data", json::array()}}));
  EXPECT_EQ(client.Embeddings(kRequest), json::array({1, 2}));

  struct Case {
    const char* name;
    json error;
    std::string want;
  };
  const Case kErrors[] = {
      {"object", {{"message", "m"}}, "{\"message\":\"m\"}"},
      {"string", "plain", "\"plain\""},
      {"null", nullptr, "null"},
  };
  for (const Case& c : kErrors) {
    SCOPED_TRACE(c.name);
    SharedServer().Script(json::array({{{"kind", "json"}, {"value", {{"error", c.error}}}}}));
    try {
      client.Embeddings(kRequest);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST_F(OpenAIClientTest, ErrorTextMasksTheKeyTheServerQuotes) {
  SharedServer().Script(json::array({{{"kind", "echo_key_error"}}}));
  try {
    LocalClient("sk-secret-123").Embeddings(kRequest);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "{\"message\":\"Incorrect API key provided: ***.\"}");
  }
}

TEST_F(OpenAIClientTest, TransferFailuresNameTheCurlError) {
  // A port nobody listens on: bound, read back, then closed again.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  const std::string closed_base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  // Only the silent server is meant to run out of time: the others have
  // far more than a busy machine needs to refuse or hang up.
  using std::chrono::milliseconds;
  constexpr milliseconds kShort{300};
  constexpr milliseconds kHangDetector{60000};
  struct Case {
    const char* name;
    std::string base;
    const char* action;
    milliseconds timeout;
    std::string want;
  };
  const Case kCases[] = {
      {"refused", closed_base, nullptr, kHangDetector, "OpenAI curl_easy_perform() failed: Couldn't connect to server"},
      {"hung_up", SharedServer().Base() + "/", "drop", kHangDetector, "OpenAI curl_easy_perform() failed: "},
      {"silent", SharedServer().Base() + "/", "silent", kShort,
       "OpenAI curl_easy_perform() failed: Timeout was reached"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.action != nullptr) SharedServer().Script(json::array({{{"kind", c.action}}}));
    openai::OpenAI client("sk-secret-123", "", true, c.base);
    client.SetRequestTimeout(c.timeout);
    try {
      client.Embeddings(kRequest);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.want));
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("sk-secret-123")));
    }
  }
}

// Found by fuzzing: with one easy handle for every request, libcurl 7.88 read
// the previous answer's freed last header field when the next answer began its
// header block with a folded line (caught under AddressSanitizer).
TEST_F(OpenAIClientTest, FoldedFirstHeaderLineAfterAnAnswerFailsCleanly) {
  SharedServer().Script(json::array({{{"kind", "embed"}},
                                     {{"kind", "wire"}, {"bytes", "HTTP/1.1 200 OK\n folded: x\r\n\r\n{}"}},
                                     {{"kind", "embed"}}}));
  openai::OpenAI client = LocalClient("k");
  EXPECT_TRUE(client.Embeddings(kRequest).contains("data"));
  EXPECT_THROW(client.Embeddings(kRequest), std::runtime_error);
  EXPECT_TRUE(client.Embeddings(kRequest).contains("data"));
}

TEST_F(OpenAIClientTest, AnswerLargerThanTheLimitFailsTheRequest) {
  SharedServer().Script(json::array({{{"kind", "flood"}, {"size", openai::kMaxAnswerBytes + 1}},
                                     {{"kind", "flood"}, {"size", 1000}}}));
  openai::OpenAI client = LocalClient("k");
  try {
    client.Embeddings(kRequest);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "OpenAI curl_easy_perform() failed: answer larger than " +
                                         std::to_string(openai::kMaxAnswerBytes) + " bytes");
  }
  EXPECT_TRUE(client.Embeddings(kRequest).is_null());  // spaces only: not JSON
}

TEST_F(OpenAIClientTest, KeyWithLineBreakIsRefusedWithoutNamingIt) {
  try {
    LocalClient("sk-abc\r\nX-Injected: 1").Embeddings(kRequest);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("the API key contains a line break"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("sk-abc")));
  }
  EXPECT_TRUE(SharedServer().Requests().empty());
}

TEST_F(OpenAIClientTest, ArgumentHoldingNulIsRefused) {
  const std::string base = SharedServer().Base() + "/";
  struct Case {
    const char* name;
    std::string token;
    std::string organization;
    std::string base;
    std::string want;
  };
  const Case kCases[] = {
      {"key_not_shown", std::string("sk-c\0tail", 9), "", base, "OpenAI API key holds a NUL byte"},
      {"organization", "k", std::string("org\0x", 5), base, "OpenAI organization holds a NUL byte: org\\x00x"},
      {"base_url", "k", "", base + std::string("\0v1/", 4), "OpenAI base URL holds a NUL byte: " + base + "\\x00v1/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      openai::OpenAI(c.token, c.organization, true, c.base);
      ADD_FAILURE() << "no exception";
    } catch (const RAGLibrary::RagException& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST_F(OpenAIClientTest, SendsOneRequestAtATimeFromManyThreads) {
  std::vector<json> slow(12, {{"kind", "embed"}, {"delay", 0.02}});
  SharedServer().Script(slow);
  openai::OpenAI client = LocalClient("k");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&client] {
      for (int i = 0; i < 3; ++i) client.Embeddings(kRequest);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(SharedServer().Requests().size(), 12u);
  EXPECT_EQ(SharedServer().MaxInFlight(), 1);
}

// A fork that meets a TLS step longer than its bound goes ahead without it:
// in the child an https request is refused with the gate's RagException,
// nothing sent, and a plain http one goes through.
TEST_F(OpenAIClientTest, ChildForkedDuringALongTlsStepRefusesHttpsOnly) {
  openai::OpenAI https_client("k", "", true, "https://127.0.0.1:1/");
  openai::OpenAI http_client = LocalClient("k");
  std::optional<int> child;
  {
    quillmark_test::TlsStepHeld step_held;
    child = RunInForkedChild([&]() -> int {
      try {
        https_client.Embeddings(kRequest);
        return 1;
      } catch (const RAGLibrary::RagException& e) {
        if (!quillmark_test::IsTlsRefusal(e.what())) return 2;
      }
      return http_client.Embeddings(kRequest).contains("data") ? 0 : 3;
    });
  }
  EXPECT_EQ(child, 0);
  EXPECT_EQ(SharedServer().Requests().size(), 1u);
}

// A name server that takes every query and never answers, for this thread
// and the threads it starts from now on: a mount namespace of their own
// whose /etc/resolv.conf names only 127.0.0.77, where a UDP socket on port
// 53 takes the queries. The system resolver then waits for the longest
// time-outs it allows, 30 s for each of 5 tries, before it gives up on a
// name. Needs root, as this project's machines give; ready() says whether
// it could be set up.
class SilentNameServer {
 public:
  SilentNameServer() {
    char pattern[] = "/tmp/quillmark-resolv-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    const std::filesystem::path conf = folder_ / "resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n";
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, "127.0.0.77", &address.sin_addr);
    ready_ = socket_ >= 0 && bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  }
  ~SilentNameServer() {
    if (socket_ >= 0) close(socket_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  bool ready() const { return ready_; }

 private:
  std::filesystem::path folder_;
  int socket_ = -1;
  bool ready_ = false;
};

// A request whose name is still being looked up at its time-out returns
// then, not when the lookup ends (curl would otherwise wait for its lookup
// thread, inside a TLS step), and forks meanwhile and afterwards, while the
// lookup goes on, leave the child TLS. Over https and over plain http.
void ExpectTimeOutWhileTheNameIsLookedUp(const std::string& base) {
  SilentNameServer silent;
  if (!silent.ready()) {
    std::fprintf(stderr, "no mount namespace of our own (root is needed): not tried\n");
    return;
  }
  const auto timeout = std::chrono::milliseconds(500);
  openai::OpenAI client("k", "", true, base);
  client.SetRequestTimeout(timeout);
  std::atomic<bool> stop{false};
  std::vector<std::optional<int>> children;
  std::thread forker([&] {
    // Once during the request at least, then for as long again after it.
    for (auto ended = std::chrono::steady_clock::time_point::max();
         std::chrono::steady_clock::now() < ended;) {
      if (stop.load() && ended == std::chrono::steady_clock::time_point::max()) {
        ended = std::chrono::steady_clock::now() + timeout;
      }
      const auto started = std::chrono::steady_clock::now();
      const pid_t pid = quillmark_test::ForkChild([] { return platform::TlsUsable() ? 0 : 1; });
      // A child forked after a wait of the fork's whole bound (a step that
      // a loaded machine left unscheduled) refuses TLS, as it must.
      const bool whole_bound = std::chrono::steady_clock::now() - started >=
                               RAGLibrary::kForkWaitBound - std::chrono::milliseconds(10);
      const std::optional<int> code = quillmark_test::WaitForForkedChild(pid);
      children.push_back(whole_bound && code == 1 ? 0 : code);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    client.Embeddings(kRequest);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "OpenAI curl_easy_perform() failed: Timeout was reached");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  stop.store(true);
  forker.join();
  // The lookup alone would last 150 s at least; a loaded machine needs far
  // less than a minute to notice a time-out of half a second.
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE(children.empty());
  EXPECT_EQ(std::count(children.begin(), children.end(), std::optional<int>(0)),
            static_cast<std::ptrdiff_t>(children.size()))
      << "children hung or refused TLS after a fork that did not wait its bound";
}

TEST_F(OpenAIClientTest, TimeOutHoldsWhileNoNameServerAnswers) {
  // A process of its own: the mount namespace stays with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* base : {"https://never-answered.quillmark.test/", "http://never-answered.quillmark.test/"}) {
    SCOPED_TRACE(base);
    EXPECT_IN_PROCESS_OF_ITS_OWN(ExpectTimeOutWhileTheNameIsLookedUp(base));
  }
}

TEST_F(OpenAIClientTest, RefusesClientThatWouldNotRaise) {
  EXPECT_THROW(openai::OpenAI("k", "", false, "http://x/"), std::invalid_argument);
}

TEST_F(OpenAIClientTest, FirstStartFixesTheProcessClient) {
  SharedServer();
  openai::OpenAI& first = openai::start("sk-first", "", true, "");
  openai::OpenAI& second = openai::start("sk-second", "", true, "http://elsewhere/");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.BaseUrl(), SharedServer().Base() + "/");
  second.Embeddings(kRequest);
  EXPECT_EQ(Header(SharedServer().Requests()[0], "Authorization"), "Bearer sk-first");
}

}  // namespace
