#include "platform/openai_client.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "core/nul_byte_check.h"

namespace openai {
namespace {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

struct ShareFree {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareFree>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Appends a header line; a failed allocation must not send a request that
// silently lacks its authorisation.
void AppendHeader(SlistPtr& headers, const std::string& line) {
  curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
  if (extended == nullptr) throw std::bad_alloc();
  (void)headers.release();
  headers.reset(extended);
}

// Returning less than was given makes curl abort the transfer.
size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  if (body->size() + size * count > kMaxAnswerBytes) return 0;
  body->append(data, size * count);
  return size * count;
}

// A server may quote the credential it was sent back in its error text; that
// text becomes an exception message, which must never carry the key.
std::string Redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

// curl_global_init is not thread-safe on every build: it runs once, while
// the library loads (loaders/process_set_up.cpp), before any thread of ours
// can reach it.
bool GlobalInit() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// A fresh share of connections, resolved names and TLS sessions for a
// client's requests.
SharePtr NewConnections() {
  SharePtr connections(curl_share_init());
  if (!connections) return connections;
  for (const curl_lock_data shared : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(connections.get(), CURLSHOPT_SHARE, shared);
  }
  return connections;
}

// start()'s client, which lives until the process ends, like every caller
// expects (never destroyed), and the lock its creation holds.
// Constant-initialised, so no fork can find them half made. The client is
// published with one store once it is whole: a child forked while another
// thread held the lock finds it whole or not at all.
std::timed_mutex creation_mutex;
bool creation_held_for_fork = false;  // touched only by the forking thread
std::atomic<OpenAI*> client{nullptr};

}  // namespace

struct OpenAI::Impl {
  std::string key;
  std::string organization;
  std::string base_url;
  // Guards connections and timeout: one request at a time per client, so
  // the share needs no lock callbacks of its own.
  std::mutex mutex;
  // Open connections, resolved names and TLS sessions, kept from one request
  // to the next. Each request runs on a fresh easy handle: libcurl 7.88 keeps
  // a pointer to the previous answer's last header field in the handle, and
  // an answer that starts its header block with a folded line (one beginning
  // with a space) then reads that freed field (heap use-after-free).
  SharePtr connections;
  // Connections of the process this one was forked from, kept and never
  // cleaned up: curl would close them, speaking on the parent's sockets.
  std::vector<CURLSH*> parents_connections;
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
};

OpenAI::OpenAI(const std::string& token, const std::string& organization, bool throw_exception,
               const std::string& api_base_url)
    : impl_(std::make_unique<Impl>()) {
  if (!throw_exception) {
    throw std::invalid_argument("openai::start: failures always raise; throw_exception must be true");
  }
  // Header lines and the URL reach libcurl as C strings, cut at a NUL byte.
  RAGLibrary::RequireNoNulByte(token, "OpenAI API key", /*show_value=*/false);
  RAGLibrary::RequireNoNulByte(organization, "OpenAI organization");
  RAGLibrary::RequireNoNulByte(api_base_url, "OpenAI base URL");
  impl_->key = !token.empty() ? token : EnvOrEmpty("OPENAI_API_KEY");
  impl_->organization = organization;
  if (!api_base_url.empty()) {
    impl_->base_url = api_base_url;
  } else if (const char* base = std::getenv("OPENAI_API_BASE"); base != nullptr) {
    impl_->base_url = std::string(base) + "/";
  } else {
    impl_->base_url = kDefaultBaseUrl;
  }
  if (GlobalInit()) impl_->connections = NewConnections();
  if (!impl_->connections) throw std::runtime_error("curl cannot initialize");
}

OpenAI::~OpenAI() = default;

nlohmann::json OpenAI::Embeddings(const nlohmann::json& request) {
  // Serialised before anything is sent: text that is not UTF-8 throws here.
  const std::string body = request.dump();
  const std::string url = impl_->base_url + "embeddings";
  if (impl_->key.find_first_of("\r\n") != std::string::npos) {
    // A line break would end the header early and let the rest pass as headers.
    throw std::runtime_error("OpenAI request to '" + url + "': the API key contains a line break");
  }

  SlistPtr headers;
  AppendHeader(headers, "Content-Type: application/json");
  AppendHeader(headers, "Authorization: Bearer " + impl_->key);
  if (!impl_->organization.empty()) AppendHeader(headers, "OpenAI-Organization: " + impl_->organization);
  std::string response_body;

  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Declared after what it points to, so it goes first.
  const CurlPtr handle(curl_easy_init());
  if (!handle) throw std::runtime_error("curl cannot initialize");
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->connections.get());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Requests run on worker threads: no SIGALRM for name-resolution time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_body);

  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_WRITE_ERROR) {
    throw std::runtime_error("OpenAI curl_easy_perform() failed: answer larger than " +
                             std::to_string(kMaxAnswerBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("OpenAI curl_easy_perform() failed: ") + curl_easy_strerror(result));
  }

  nlohmann::json response = nlohmann::json::parse(response_body, nullptr, /*allow_exceptions=*/false);
  if (response.is_discarded()) return nullptr;
  if (response.is_object() && response.contains("error")) {
    throw std::runtime_error(Redact(response["error"].dump(), impl_->key));
  }
  return response;
}

const std::string& OpenAI::BaseUrl() const { return impl_->base_url; }

void OpenAI::SetRequestTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->timeout = timeout;
}

OpenAI& start(const std::string& token, const std::string& organization, bool throw_exception,
              const std::string& api_base_url) {
  std::lock_guard<std::timed_mutex> lock(creation_mutex);
  if (client.load(std::memory_order_relaxed) == nullptr) {
    auto made = std::make_unique<OpenAI>(token, organization, throw_exception, api_base_url);
    client.store(made.release(), std::memory_order_release);
  }
  return *client.load(std::memory_order_relaxed);
}

bool InitCurlLibrary() { return GlobalInit(); }

void HoldClientCreationForFork(RAGLibrary::ForkDeadline deadline) {
  creation_held_for_fork = RAGLibrary::LockBy(creation_mutex, deadline);
}

void ReleaseClientCreationAfterFork() {
  if (creation_held_for_fork) creation_mutex.unlock();
  creation_held_for_fork = false;
}

void ResetClientInForkChild() {
  // A client being made by a thread not in this process is not published:
  // the child's first start() makes its own.
  if (OpenAI* published = client.load(std::memory_order_acquire); published != nullptr) {
    OpenAI::Impl& impl = *published->impl_;
    // The thread that may have held it, in a request, is not in this process.
    new (&impl.mutex) std::mutex();
    impl.parents_connections.push_back(impl.connections.release());
    impl.connections = NewConnections();
  }
  if (creation_held_for_fork) {
    creation_mutex.unlock();
  } else {
    new (&creation_mutex) std::timed_mutex();
  }
  creation_held_for_fork = false;
}

}  // namespace openai
