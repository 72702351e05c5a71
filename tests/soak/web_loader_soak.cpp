// Soak of the web loader (8 workers) against a local server on 127.0.0.1 that
// answers at once, answers slowly (a byte dribble), stalls until the client
// gives up, resets the connection, cuts the body short, or answers 503.
// Every URL must give exactly one record (good and slow pages) or exactly
// one line on standard error (the others), in each of several rounds with a
// fresh loader. Run under ASan (scripts/soak) so LeakSanitizer checks the
// exit; a watchdog turns a hang into a failure.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "loaders/web/web_loader.h"
#include "tests/soak/soak_support.h"

namespace {

using quillmark_soak::CheckEqual;
using quillmark_soak::CountOf;

constexpr int kWorkers = 8;
constexpr int kRounds = 2;

struct Kind {
  const char* name;
  int count;
  bool gives_record;
};
// Stalled requests wait for the client's 30 s limit: few of them.
constexpr Kind kKinds[] = {{"ok", 2000, true},     {"slow", 160, true},    {"reset", 200, false},
                           {"partial", 200, false}, {"status", 200, false}, {"stall", 16, false}};

std::string Page(const std::string& path) {
  return fmt::format("<html><body><p style=\"font-size: 12px\">page {} soakmark</p></body></html>", path);
}

void SendAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// One detached thread per connection; the server waits for all of them to
// end before it goes (stalled ones end when it stops).
class MisbehavingServer {
 public:
  MisbehavingServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listen_fd_, 256);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~MisbehavingServer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    close(listen_fd_);
    acceptor_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    all_done_.wait(lock, [this] { return active_ == 0; });
  }

  std::string Url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  void Accept() {
    while (!stop_) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++active_;
      }
      std::thread([this, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (--active_ == 0) all_done_.notify_all();
      }).detach();
    }
  }

  void Serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const std::string kind = path.substr(1, path.find('/', 1) - 1);
    const std::string page = Page(path);
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", page.size(),
        page);
    if (kind == "ok") {
      SendAll(fd, answer);
    } else if (kind == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (std::size_t at = 0; at < answer.size(); at += 24) {
        SendAll(fd, answer.substr(at, 24));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    } else if (kind == "reset") {
      linger hard{1, 0};  // close with RST instead of FIN
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    } else if (kind == "partial") {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n<html><body>cut");
    } else if (kind == "status") {
      SendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (kind == "stall") {
      // Silent until the client hangs up (or the server stops).
      pollfd waiting{fd, POLLIN, 0};
      while (!stop_ && poll(&waiting, 1, 100) == 0) {
      }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable all_done_;
  int active_ = 0;
};

void OneRound(MisbehavingServer& server, int round) {
  const auto start = std::chrono::steady_clock::now();
  // Kinds interleaved, so every worker meets every kind.
  std::vector<std::pair<std::string, bool>> urls;
  for (int i = 0;; ++i) {
    bool added = false;
    for (const Kind& kind : kKinds) {
      if (i < kind.count) {
        urls.emplace_back(server.Url(fmt::format("/{}/{}-{}", kind.name, round, i)), kind.gives_record);
        added = true;
      }
    }
    if (!added) break;
  }
  std::vector<RAGLibrary::DataExtractRequestStruct> requests;
  for (const auto& [url, gives_record] : urls) requests.emplace_back(url, 0);

  quillmark_soak::Capture out(1);
  quillmark_soak::Capture err(2);
  std::size_t records = 0;
  std::size_t missing = 0;
  std::size_t unexpected = 0;
  {
    WebLoader::WebLoader loader(requests, kWorkers);
    for (const auto& [url, gives_record] : urls) {
      const bool found = loader.GetTextContent(url).has_value();
      records += found;
      missing += gives_record && !found;
      unexpected += !gives_record && found;
    }
  }
  const std::string reported = err.Take();
  out.Take();
  std::size_t reported_once = 0;
  std::size_t wrongly_reported = 0;
  for (const auto& [url, gives_record] : urls) {
    const std::size_t lines = CountOf(reported, url + " ");
    if (gives_record) {
      wrongly_reported += lines;
    } else {
      reported_once += lines == 1;
    }
  }
  std::size_t want_records = 0;
  for (const Kind& kind : kKinds) want_records += kind.gives_record ? kind.count : 0;
  CheckEqual("records", records, want_records);
  CheckEqual("pages without their record", missing, 0);
  CheckEqual("records of failed pages", unexpected, 0);
  CheckEqual("failed pages reported exactly once", reported_once, urls.size() - want_records);
  CheckEqual("good pages reported as failures", wrongly_reported, 0);
  fmt::print("web_loader_soak: round {}: {} workers, {} URLs ({} good, {} slow, {} reset, {} cut short, {} answered 503, "
             "{} stalled): {} records, {} failures reported once each, {:.1f} s\n",
             round, kWorkers, urls.size(), kKinds[0].count, kKinds[1].count, kKinds[2].count, kKinds[3].count,
             kKinds[4].count, kKinds[5].count, records, reported_once, quillmark_soak::SecondsSince(start));
}

}  // namespace

int main() {
  quillmark_soak::Watchdog watchdog("web_loader_soak", std::chrono::minutes(20));
  {
    MisbehavingServer server;
    for (int round = 0; round < kRounds; ++round) OneRound(server, round);
  }
  if (quillmark_soak::failures > 0) {
    fmt::print(stderr, "web_loader_soak: {} checks failed\n", quillmark_soak::failures.load());
    return 1;
  }
  return 0;
}
