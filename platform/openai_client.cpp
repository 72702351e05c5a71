#include "platform/openai_client.h"

#include <stdlib.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "core/nul_byte_check.h"
#include "platform/tls.h"

namespace openai {
namespace {

// curl does its TLS work (a connection's handshake, each read and write, a
// connection's end) inside curl_multi_perform and the clean-ups: for a
// client whose connections may speak TLS, each runs as a short step inside
// a TlsCall, and curl's wait for the network (curl_multi_poll) outside
// any. A client whose requests have all gone over plain http, without a
// proxy that speaks TLS, never reaches OpenSSL and takes no step; nor does
// anything in a process that refuses TLS, where requests that would speak
// TLS are refused before anything is sent.
template <typename Step>
auto CurlStep(bool tls, Step step) {
  if (!tls || !platform::TlsUsable()) return step();
  platform::TlsCall call;
  return step();
}

struct CurlFree {
  bool tls = true;
  void operator()(CURL* handle) const {
    CurlStep(tls, [handle] { curl_easy_cleanup(handle); });
  }
};
using CurlPtr = std::unique_ptr<CURL, CurlFree>;

struct MultiFree {
  bool tls = true;
  void operator()(CURLM* multi) const {
    CurlStep(tls, [multi] { curl_multi_cleanup(multi); });
  }
};
using MultiPtr = std::unique_ptr<CURLM, MultiFree>;

struct ShareFree {
  void operator()(CURLSH* share) const {
    CurlStep(true, [share] { curl_share_cleanup(share); });
  }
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

bool IsHttps(const std::string& url) { return url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// The proxy curl would take from the environment for a request (its rules:
// http_proxy, lower case only, for http; https_proxy, else HTTPS_PROXY, for
// https; else all_proxy, else ALL_PROXY), read once and handed to curl, so
// that whether the request may speak TLS is decided on the proxy curl
// uses. Empty: none. curl still leaves it out for hosts that no_proxy
// names.
std::string ProxyFromEnvironment(bool https) {
  const char* proxy = std::getenv(https ? "https_proxy" : "http_proxy");
  if (proxy == nullptr && https) proxy = std::getenv("HTTPS_PROXY");
  if (proxy == nullptr) proxy = std::getenv("all_proxy");
  if (proxy == nullptr) proxy = std::getenv("ALL_PROXY");
  return proxy != nullptr ? proxy : "";
}

// Gives curl's TLS context of a connection (to the server or to a proxy)
// the process's trust store in place of one curl would read itself, in
// the step that makes the connection. Partial chains stay accepted, as
// curl's own store accepts them.
CURLcode UseProcessTrustStore(CURL*, void* tls_context, void* trust_store) {
  SSL_CTX* const context = static_cast<SSL_CTX*>(tls_context);
  SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(trust_store));
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
  return CURLE_OK;
}

// Runs the one transfer of multi to its end and returns its result: curl's
// work in steps, the waits between them outside any.
CURLcode RunTransfer(CURLM* multi, bool tls) {
  for (;;) {
    int running = 0;
    if (CURLMcode code = CurlStep(tls, [&] { return curl_multi_perform(multi, &running); }); code != CURLM_OK) {
      throw std::runtime_error(std::string("OpenAI curl_easy_perform() failed: ") + curl_multi_strerror(code));
    }
    if (running == 0) break;
    // curl shortens the wait to its own next time-out.
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); code != CURLM_OK) {
      throw std::runtime_error(std::string("OpenAI curl_easy_perform() failed: ") + curl_multi_strerror(code));
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) return message->data.result;
  }
  return CURLE_FAILED_INIT;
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
  // Whether a connection of connections may have spoken TLS: from then on,
  // every request's curl calls are TLS steps (any of them may close such a
  // connection).
  bool tls_connections = false;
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

  const bool https = IsHttps(url);
  const std::string proxy = ProxyFromEnvironment(https);
  const bool speaks_tls = https || strncasecmp(proxy.c_str(), "https://", 8) == 0;
  // Read at the process's first request that speaks TLS, outside any step;
  // refused, before anything is sent, in a process that refuses TLS.
  X509_STORE* const trust_store = speaks_tls ? platform::ProcessTrustStore() : nullptr;

  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tls_connections = impl_->tls_connections || speaks_tls;
  const bool tls = impl_->tls_connections;
  // Declared after what they point to, so they go first; the handle leaves
  // the transfer (attached, below) before either is cleaned up.
  // Making them reaches no TLS; freeing them may end a connection.
  CurlPtr handle(curl_easy_init(), CurlFree{tls});
  MultiPtr transfer(curl_multi_init(), MultiFree{tls});
  if (!handle || !transfer) throw std::runtime_error("curl cannot initialize");
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_SHARE, impl_->connections.get());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Requests run on worker threads: no SIGALRM for name-resolution time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends (its time-out, say) while its name lookup still
  // runs leaves the lookup's thread behind instead of joining it: the join
  // would wait, inside a step, for as long as the system resolver takes.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_body);
  if (speaks_tls) {
    // curl reads no trust store of its own (it would, for every
    // connection): the process's is handed to each connection's context.
    for (const CURLoption none : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      curl_easy_setopt(curl, none, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, UseProcessTrustStore) != CURLE_OK ||
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust_store) != CURLE_OK) {
      throw std::runtime_error("OpenAI curl_easy_perform() failed: curl cannot take the process's trust store");
    }
  }

  struct Attached {
    CURLM* multi;
    CURL* curl;
    bool tls;
    ~Attached() {
      CurlStep(tls, [this] { curl_multi_remove_handle(multi, curl); });
    }
  };
  // One transfer, driven through the multi interface so that curl's waits
  // for the network happen outside its steps.
  if (CURLMcode code = CurlStep(tls, [&] { return curl_multi_add_handle(transfer.get(), curl); });
      code != CURLM_OK) {
    throw std::runtime_error(std::string("OpenAI curl_easy_perform() failed: ") + curl_multi_strerror(code));
  }
  const Attached attached{transfer.get(), curl, tls};
  const CURLcode result = RunTransfer(transfer.get(), tls);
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
    impl.tls_connections = false;
  }
  if (creation_held_for_fork) {
    creation_mutex.unlock();
  } else {
    new (&creation_mutex) std::timed_mutex();
  }
  creation_held_for_fork = false;
}

}  // namespace openai
