// The OpenAI embeddings answer, whole (status line, header fields, body), as a
// local server on 127.0.0.1 sends it before closing the connection: both
// callers of the exchange (EmbeddingOpenAI::GenerateEmbeddings and the chunk
// function EmbeddingOpeanAI) either return vectors or raise one of their
// documented failures (RagException, the client's runtime_error, the JSON
// library's type errors).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chunking/embedding_openai_chunks.h"
#include "core/rag_exception.h"
#include "embeddings/embedding_openai.h"
#include "fuzz/fuzz_support.h"
#include "platform/openai_client.h"

namespace {

// Answers every connection with the current response, then closes it, so a
// body without Content-Length ends where the input ends.
class OneShotServer {
 public:
  OneShotServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fuzz server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int Port() const { return port_; }

  void SetResponse(std::string response) {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = std::move(response);
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ReadRequest(fd);
      std::string response;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        response = response_;
      }
      for (std::size_t sent = 0; sent < response.size();) {
        const ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }

  // Reads the header and the Content-Length body the client sends.
  static void ReadRequest(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t needed = std::string::npos;
    while (needed == std::string::npos || request.size() < needed) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = request.find("\r\n\r\n");
      if (needed == std::string::npos && end != std::string::npos) {
        std::size_t body = 0;
        const std::size_t field = request.find("Content-Length: ");
        if (field != std::string::npos && field < end) body = std::stoul(request.substr(field + 16));
        needed = end + 4 + body;
      }
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string response_;
};

OneShotServer& Server() {
  static OneShotServer* server = [] {
    auto* started = new OneShotServer();  // serves until the process ends
    const std::string base = "http://127.0.0.1:" + std::to_string(started->Port());
    setenv("OPENAI_API_BASE", base.c_str(), 1);
    setenv("OPENAI_API_KEY", "sk-fuzz-key", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    openai::start().SetRequestTimeout(std::chrono::seconds(5));
    return started;
  }();
  return *server;
}

template <typename Call>
void Expect(Call call) {
  try {
    call();
  } catch (const RAGLibrary::RagException&) {
  } catch (const nlohmann::json::type_error&) {
  } catch (const std::runtime_error&) {
  }
}

const char kGoodAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 32\r\n\r\n{\"data\":[{\"embedding\":[1.5,2]}]}";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EmbeddingOpenAI::EmbeddingOpenAI embedder;
  // A good answer first: what the client keeps from one answer must not
  // disturb the next.
  Server().SetResponse(kGoodAnswer);
  if (embedder.GenerateEmbeddings({"a"}) != std::vector<float>{1.5f, 2.0f}) __builtin_trap();
  Server().SetResponse(std::string(quillmark_fuzz::AsText(data, size)));
  Expect([&] { embedder.GenerateEmbeddings({"a", "b"}); });
  Expect([&] { EmbeddingOpeanAI({"one text"}, ""); });
  return 0;
}
