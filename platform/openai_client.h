#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fork_gate.h"

namespace openai {

// Base address used when neither the caller nor OPENAI_API_BASE names one.
inline constexpr const char* kDefaultBaseUrl = "https://api.openai.com/v1/";

// A request that has not completed after this long fails as a transfer
// failure, so a server that accepts the connection and never answers cannot
// hold a caller (and every caller queued behind it) forever.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{std::chrono::seconds(120)};

// Largest answer body the client accepts (an embedding answer is tens of
// kilobytes); a server that sends more fails the request instead of filling
// memory until the time-out.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// Client of the OpenAI REST API over libcurl. The toolkit uses one per
// process, the one start() returns. Thread-safe: requests from several
// threads are sent one at a time under the client's own lock. The key is a
// secret: no accessor returns it and no text the client produces carries it.
class OpenAI {
 public:
  // key: token, else $OPENAI_API_KEY, else empty. Base address:
  // api_base_url, else $OPENAI_API_BASE + "/", else kDefaultBaseUrl.
  // Failures always raise; throw_exception false is refused with
  // std::invalid_argument. Throws std::runtime_error "curl cannot initialize"
  // when libcurl cannot give a handle, and RagException when token,
  // organization or api_base_url holds a NUL byte ("OpenAI API key holds a
  // NUL byte", the key not shown; "OpenAI organization ..."; "OpenAI base
  // URL ...").
  OpenAI(const std::string& token, const std::string& organization, bool throw_exception,
         const std::string& api_base_url);
  ~OpenAI();
  OpenAI(const OpenAI&) = delete;
  OpenAI& operator=(const OpenAI&) = delete;

  // POSTs request (compact JSON, keys sorted, UTF-8 unescaped) to
  // <base>embeddings with "Content-Type: application/json" then
  // "Authorization: Bearer <key>". Returns the parsed body, or JSON null when
  // the body is not JSON; the HTTP status is not examined. Throws
  // std::runtime_error "OpenAI curl_easy_perform() failed: <curl text>" when
  // the transfer fails or times out ("... answer larger than <n> bytes" past
  // kMaxAnswerBytes), std::runtime_error with the compact JSON
  // of the "error" member when the answer has one, and the JSON library's
  // type error (nothing sent) when request holds text that is not UTF-8.
  //
  // Over https the server's certificate is verified against the process's
  // one trust store, which the web loader's https pages share
  // (platform/tls.h: the system's, or what SSL_CERT_FILE and SSL_CERT_DIR
  // name as they stand at the process's first https request), read once.
  // The proxy is curl's from the environment (http_proxy, https_proxy,
  // all_proxy, no_proxy). curl's TLS work runs in short steps inside
  // TlsCalls (platform/tls.h); a client whose requests have all gone over
  // plain http without a proxy that speaks TLS takes none. In a process
  // that refuses TLS a request that would speak TLS throws RagException,
  // nothing sent. A request that times out while its name is still being
  // looked up returns at its time-out; the lookup ends on its own.
  nlohmann::json Embeddings(const nlohmann::json& request);

  const std::string& BaseUrl() const;

  // Applies to requests sent after the call; kDefaultRequestTimeout until then.
  void SetRequestTimeout(std::chrono::milliseconds timeout);

 private:
  friend void ResetClientInForkChild();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client. The first call creates it from its arguments (as
// the constructor above); every later call returns that client and ignores its
// arguments. Thread-safe: concurrent first calls create one client; a failed
// creation leaves none, so the next call tries again.
OpenAI& start(const std::string& token = "", const std::string& organization = "",
              bool throw_exception = true, const std::string& api_base_url = "");

// libcurl's process-wide set-up (curl_global_init), done while the library
// loads (loaders/process_set_up.cpp) so that no worker thread does it
// lazily and no fork finds it half done. False when it failed; clients made
// after that fail with "curl cannot initialize".
bool InitCurlLibrary();

// For the process's fork handlers (loaders/process_set_up.cpp): the prepare
// handler takes start()'s creation lock by its deadline. The child gives
// the process's client a free lock, in case a request of the parent's held
// it, and connections of its own: the parent's open ones are its sockets,
// which two processes must never talk on. A client still being made by
// another thread at the deadline is not the child's: its first start()
// makes one.
void HoldClientCreationForFork(RAGLibrary::ForkDeadline deadline);
void ReleaseClientCreationAfterFork();
void ResetClientInForkChild();

}  // namespace openai
