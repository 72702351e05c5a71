#pragma once

// Test helper: runs tests/python/fake_openai_server.py (an OpenAI-compatible
// embeddings server on 127.0.0.1, see its docstring for the scripted answers)
// as a child process and talks to its control endpoints over a plain socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace quillmark_test {

class FakeOpenAIServer {
 public:
  static constexpr const char* kProjectPython = "/root/.pyenv/versions/3.8.18/bin/python3.8";

  FakeOpenAIServer() {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("fake server: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script = std::string(QUILLMARK_SOURCE_DIR) + "/tests/python/fake_openai_server.py";
    // The project's CPython 3.8 starts much faster here than Debian's python3;
    // the script needs only the standard library, so either will do.
    const char* python = access(kProjectPython, X_OK) == 0 ? kProjectPython : "python3";
    char* argv[] = {const_cast<char*>(python), const_cast<char*>(script.c_str()), nullptr};
    const int spawned = posix_spawnp(&pid_, python, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) throw std::runtime_error("fake server: cannot start Python");
    stdin_fd_ = to_child[1];
    std::string line;
    char c = 0;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    if (line.empty()) throw std::runtime_error("fake server: no port");
    port_ = std::stoi(line);
  }

  // Closing its standard input ends the server.
  ~FakeOpenAIServer() {
    close(stdin_fd_);
    waitpid(pid_, nullptr, 0);
  }

  FakeOpenAIServer(const FakeOpenAIServer&) = delete;
  FakeOpenAIServer& operator=(const FakeOpenAIServer&) = delete;

  // The value for OPENAI_API_BASE (the client appends "/").
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void Script(const nlohmann::json& actions) { Control("POST", "/_control/script", actions.dump()); }
  void Reset() { Control("POST", "/_control/reset", "{}"); }
  nlohmann::json Requests() { return nlohmann::json::parse(Control("GET", "/_control/requests", ""))["requests"]; }
  int MaxInFlight() {
    return nlohmann::json::parse(Control("GET", "/_control/requests", ""))["max_in_flight"].get<int>();
  }

 private:
  // One HTTP/1.0 exchange; returns the body.
  std::string Control(const std::string& method, const std::string& path, const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd);
      throw std::runtime_error("fake server: cannot connect");
    }
    const std::string request = method + " " + path + " HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    const std::size_t end_of_headers = answer.find("\r\n\r\n");
    if (end_of_headers == std::string::npos) throw std::runtime_error("fake server: bad answer");
    return answer.substr(end_of_headers + 4);
  }

  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  int port_ = 0;
};

// The server of this test process, started on first use, with
// OPENAI_API_BASE pointing at it so that the process-wide client (whichever
// test starts it first) talks to it.
inline FakeOpenAIServer& SharedServer() {
  static FakeOpenAIServer server;
  static const bool configured = [] {
    setenv("OPENAI_API_BASE", server.Base().c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    return true;
  }();
  (void)configured;
  return server;
}

// The value of header name (case-insensitive) in a recorded request, or "<none>".
inline std::string Header(const nlohmann::json& record, const std::string& name) {
  for (const auto& pair : record["headers"]) {
    const std::string key = pair[0].get<std::string>();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return pair[1].get<std::string>();
    }
  }
  return "<none>";
}

}  // namespace quillmark_test
