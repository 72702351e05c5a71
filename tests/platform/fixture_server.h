/*
 * Makes a throwaway self-signed certificate with the openssl command line, and runs a Python
 * fixture web server as a child process whose HTTP and HTTPS ports are read from the first line it
 * prints. FixtureServer takes the certificate's file paths when it is built. The server's standard
 * input is a pipe whose write end the object keeps, and the destructor closes it and then waits
 * for the child.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quillmark_test {

// A self-signed certificate for 127.0.0.1 (and no other name), made with the
// openssl command line in a fresh temporary folder.
struct TestCertificate {
  std::filesystem::path dir;
  std::filesystem::path cert;
  std::filesystem::path key;

  TestCertificate() {
    // mkdtemp fills in the six X's in place, so pattern then holds the new folder's name.
    char pattern[] = "/tmp/quillmark-cert-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
    // openssl's error output is discarded, so a failure is reported only by the exit status.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }
  ~TestCertificate() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(dir, ignored);
  }
};

// tests/fixtures/web/fixture_server.py as a child process: HTTP, and HTTPS
// with the given certificate. It exits when this object closes its input.
class FixtureServer {
 public:
  explicit FixtureServer(const TestCertificate* certificate = nullptr) {
    std::vector<std::string> args = {"python3", QUILLMARK_SOURCE_DIR "/tests/fixtures/web/fixture_server.py"};
    if (certificate != nullptr) {
      args.insert(args.end(), {"--cert", certificate->cert.string(), "--key", certificate->key.string()});
    }
    std::vector<char*> argv;
    // argv points into the strings in args, so args must stay unchanged until posix_spawnp has
    // run.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps these ends out of the child except for the dup2 copies on descriptors 0 and
    // 1, which do not carry the flag.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    if (rc != 0) throw std::runtime_error("cannot start the fixture server");

    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    // The quote after "http" keeps this key from matching inside "https". For a line such as
    // {"http": 8080, "https": 8443}, the ports are 8080 and 8443.
    http_port_ = PortOf(line, "\"http\": ");
    https_port_ = PortOf(line, "\"https\": ");
    if (http_port_ == 0) throw std::runtime_error("fixture server did not start: " + line);
  }

  ~FixtureServer() {
    close(input_);
    int status;
    waitpid(pid_, &status, 0);
  }

  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }

 private:
  static int PortOf(const std::string& line, const std::string& key) {
    std::size_t at = line.find(key);
    // atoi stops at the first non-digit, so a trailing comma or brace is ignored. A missing key
    // gives 0.
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size());
  }

  pid_t pid_ = 0;
  int input_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
};

}  // namespace quillmark_test
