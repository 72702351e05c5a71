#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "platform/ascii_lower.h"
#include "platform/http_content_decoding.h"
#include "platform/running_time_deadline.h"
#include "platform/tls.h"

namespace platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Real sites send large cookies; Beast's default of 8 KiB refuses them.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

struct Url {
  bool tls = false;
  std::string host;        // without IPv6 brackets: what is resolved and verified
  std::string port;        // always set: the URL's, or the scheme's default
  std::string host_field;  // the Host header: host, and the port when not the default
  std::string target;      // path and query, "/" when the URL has neither
};

// A URL or the reason it cannot be used.
std::variant<Url, std::string> ParseUrl(const std::string& url) {
  // Spaces and control characters would end up in the request line or the
  // Host field, where a line break could smuggle in a header of its own.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return std::string("URL holds a space or a control character");
  }
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::string("URL has no scheme");
  Url out;
  std::string scheme = AsciiLower(url.substr(0, scheme_end));
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return fmt::format("unsupported URL scheme '{}'", scheme);
  }
  std::string rest = url.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authority_end);
  std::string tail = authority_end == std::string::npos ? "" : rest.substr(authority_end);
  if (authority.find('@') != std::string::npos) return std::string("user information in URLs is not supported");

  bool bracketed = !authority.empty() && authority[0] == '[';
  std::string after_host;
  if (bracketed) {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::string("unterminated IPv6 address in URL");
    out.host = authority.substr(1, close - 1);
    after_host = authority.substr(close + 1);
    if (!after_host.empty() && after_host[0] != ':') return std::string("invalid URL authority");
  } else {
    std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    after_host = colon == std::string::npos ? "" : authority.substr(colon);
  }
  if (out.host.empty()) return std::string("URL has no host");

  const std::string default_port = out.tls ? "443" : "80";
  std::string port = after_host.empty() ? "" : after_host.substr(1);
  if (port.empty()) {
    out.port = default_port;
  } else {
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](unsigned char c) {
                    return std::isdigit(c);
                  });
    if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
      return fmt::format("invalid port '{}' in URL", port);
    }
    out.port = std::to_string(std::stoi(port));
  }
  out.host_field = bracketed ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.host_field += ":" + out.port;

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    out.target = "/";
  } else {
    out.target = tail[0] == '?' ? "/" + tail : tail;
  }
  return out;
}

// A completion of a read or a write on the socket under a TLS stream, run
// inside a TlsCall: asio's TLS stream goes on with its handshake, read or
// write in these completions (OpenSSL's engine takes the bytes in and gives
// the next ones out, the certificate checks run), so each is one short step
// of the gate, and the io_context's wait for the network between them is
// outside any. Every handler here runs on the exchange's one io_context, so
// the wrapper needs no executor or allocator of its own.
template <typename Handler>
class InTlsStep {
 public:
  explicit InTlsStep(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    TlsCall step;
    handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
};

// The TCP socket under a TLS stream: its reads and writes complete inside a
// TlsCall (InTlsStep).
class TlsStepSocket {
 public:
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;

  explicit TlsStepSocket(asio::io_context& io) : socket_(io) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
  // Beast reaches the socket (get_lowest_layer) through next_layer.
  tcp::socket& next_layer() { return socket_; }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, InTlsStep<std::decay_t<Handler>>(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, InTlsStep<std::decay_t<Handler>>(std::forward<Handler>(handler)));
  }

 private:
  tcp::socket socket_;
};

using TlsStream = asio::ssl::stream<TlsStepSocket>;

// A TLS stream is made (SSL_new) and freed (SSL_free) inside TlsCalls. Left
// as it is in a process that refuses TLS, where freeing it could wait on a
// lock no thread gives back.
struct FreeTlsStream {
  void operator()(TlsStream* stream) const {
    if (!TlsUsable()) return;
    TlsCall step;
    delete stream;
  }
};
using TlsStreamPtr = std::unique_ptr<TlsStream, FreeTlsStream>;

// The process's TLS client context (SharedTlsClientContext, which reads
// the trust store at the process's first https request, in steps of its
// own) in asio's form. Call outside any TlsCall. Never destroyed; it holds
// a reference of its own to the shared context all the same.
asio::ssl::context& ProcessTlsContext() {
  SSL_CTX* const shared = SharedTlsClientContext();
  TlsCall step;
  static asio::ssl::context* const context = [shared] {
    SSL_CTX_up_ref(shared);
    return new asio::ssl::context(shared);
  }();
  return *context;
}

struct FreeTlsSession {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using TlsSessionPtr = std::unique_ptr<SSL_SESSION, FreeTlsSession>;

// Hosts whose TLS sessions are kept at most; past that, one is dropped for
// each new host.
constexpr std::size_t kMaxTlsSessions = 256;

// The TLS session to resume for each host and port: a host's next pages
// skip the certificate exchange and its checks, made by the session's first
// handshake for that same host name. Thread-safe; used only inside
// TlsCalls, so a fork never finds its lock held. Never destroyed.
class TlsSessions {
 public:
  static TlsSessions& Process() {
    static TlsSessions* const sessions = new TlsSessions;
    return *sessions;
  }

  // A copy of the session kept for key, or none. A copy for each
  // connection: a connection replaces its session as tickets arrive,
  // freeing the one it was given, and only the kept one is ever shared.
  TlsSessionPtr Find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(key);
    if (found == sessions_.end()) return nullptr;
    return TlsSessionPtr(SSL_SESSION_dup(found->second.get()));
  }

  // Keeps the session of a connection whose exchange succeeded, when the
  // server gave one that can be resumed. A copy: OpenSSL marks the
  // connection's own session as not to be resumed when the connection is
  // freed without a TLS shutdown, as every connection here is.
  void KeepFrom(const std::string& key, SSL* connection) {
    const SSL_SESSION* current = SSL_get0_session(connection);
    TlsSessionPtr session(current != nullptr ? SSL_SESSION_dup(current) : nullptr);
    if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessions_.size() >= kMaxTlsSessions && sessions_.count(key) == 0) sessions_.erase(sessions_.begin());
    sessions_[key] = std::move(session);
  }

 private:
  // Guards sessions_.
  std::mutex mutex_;
  std::map<std::string, TlsSessionPtr> sessions_;
};

// The text of an error. OpenSSL's own texts are looked up in OpenSSL's
// tables, under its locks: inside a TlsCall.
std::string MessageOf(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  TlsCall step;
  return ec.message();
}

// Starts an operation on stream. On a TLS stream the start already runs
// OpenSSL's engine (the handshake's first flight, a record's encryption):
// a step inside a TlsCall. A plain socket never reaches OpenSSL.
template <typename Stream, typename Start>
void StartOn(Stream&, Start start) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    start();
  } else {
    TlsCall step;
    start();
  }
}

// Drives one connection's asynchronous operations on the calling thread,
// all under one deadline that counts only time in which this process ran
// (RunningTimeDeadline): a host stopped by Ctrl-Z, SIGSTOP or a debugger
// while a server answers keeps the answer once it goes on.
class Exchange {
 public:
  Exchange(asio::io_context& io, Clock::time_point deadline) : io_(io), deadline_(deadline) {}

  // Runs until the pending operation has set done or the deadline has
  // passed. At the deadline, what has arrived is still taken, without
  // waiting for more; failing that, cancel ends the operation and the
  // result is a time-out.
  template <typename Cancel>
  beast::error_code Wait(const std::optional<beast::error_code>& done, Cancel cancel) {
    io_.restart();
    // The context stops by itself only once no operation is left.
    while (!done && !io_.stopped()) {
      const std::chrono::milliseconds turn = deadline_.NextTurn(kTurn);
      if (deadline_.LastLook()) {
        io_.poll();
        break;
      }
      io_.run_for(turn);
    }
    if (done) return *done;
    cancel();
    io_.restart();
    io_.run();
    return beast::error::timeout;
  }

 private:
  // Each turn is measured for time in which this process did not run.
  static constexpr std::chrono::milliseconds kTurn{1000};

  asio::io_context& io_;
  RunningTimeDeadline deadline_;
};

template <typename Stream>
HttpResult Fetch(Stream& stream, asio::io_context& io, Exchange& exchange, const Url& url,
                 const std::vector<std::pair<std::string, std::string>>& header_fields) {
  HttpResult result;
  auto& socket = beast::get_lowest_layer(stream);
  auto close_socket = [&socket] {
    beast::error_code ignored;
    socket.close(ignored);
  };
  auto fail = [&](const beast::error_code& ec) {
    close_socket();
    result.error = MessageOf(ec);
    return result;
  };

  std::vector<tcp::endpoint> endpoints;
  std::optional<beast::error_code> done;
  boost::system::error_code not_an_address;
  asio::ip::address address = asio::ip::make_address(url.host, not_an_address);
  if (!not_an_address) {
    // An address needs no resolver, whose asynchronous form runs a thread of
    // its own for every connection.
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(url.port)));
  } else {
    tcp::resolver resolver(io);
    resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
      for (const auto& entry : found) endpoints.push_back(entry.endpoint());
      done = ec;
    });
    if (beast::error_code ec = exchange.Wait(done, [&] { resolver.cancel(); })) return fail(ec);
  }

  // Each address in turn, as asio::async_connect would, which however
  // reports a socket it could not open (no descriptor left, say) as
  // "Operation canceled" and so hides the reason.
  beast::error_code connected = asio::error::not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    close_socket();
    done.reset();
    socket.async_connect(endpoint, [&](beast::error_code ec) { done = ec; });
    connected = exchange.Wait(done, close_socket);
    if (!connected || connected == beast::error::timeout) break;
  }
  if (connected) return fail(connected);

  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    done.reset();
    StartOn(stream, [&] {
      stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) { done = ec; });
    });
    if (beast::error_code ec = exchange.Wait(done, close_socket)) return fail(ec);
  }

  http::request<http::empty_body> request(http::verb::get, url.target, 11);
  request.set(http::field::host, url.host_field);
  for (const auto& [name, value] : header_fields) request.set(name, value);
  done.reset();
  StartOn(stream, [&] { http::async_write(stream, request, [&](beast::error_code ec, std::size_t) { done = ec; }); });
  if (beast::error_code ec = exchange.Wait(done, close_socket)) return fail(ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxHttpBodyBytes);
  done.reset();
  StartOn(stream, [&] {
    http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) { done = ec; });
  });
  if (beast::error_code ec = exchange.Wait(done, close_socket)) return fail(ec);

  // The whole response is in: the connection is not reused, and a TLS
  // close_notify would only add a round trip the server may never answer.
  close_socket();
  http::response<http::string_body>& response = parser.get();
  // Servers may encode the body even though the request asked for no
  // coding; encoded bytes of a successful answer are never handed on as its
  // body. Other answers keep their status line whatever their body holds.
  const int status = static_cast<int>(response.result_int());
  std::string content_encoding;
  for (auto [field, end] = response.equal_range(http::field::content_encoding); field != end; ++field) {
    if (!content_encoding.empty()) content_encoding += ", ";
    content_encoding.append(field->value().data(), field->value().size());
  }
  if (status >= 200 && status < 300) {
    if (std::optional<std::string> why = DecodeHttpContent(response.body(), content_encoding, kMaxHttpBodyBytes)) {
      result.error = std::move(why);
      return result;
    }
  }
  result.response.status = status;
  result.response.reason = std::string(response.reason());
  result.response.body = std::move(response.body());
  return result;
}

bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

HttpResult HttpGet(const std::string& url, const std::vector<std::pair<std::string, std::string>>& header_fields,
                   std::chrono::nanoseconds timeout) {
  std::variant<Url, std::string> parsed = ParseUrl(url);
  if (const std::string* why = std::get_if<std::string>(&parsed)) {
    HttpResult result;
    result.error = *why;
    return result;
  }
  const Url& target = std::get<Url>(parsed);
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultHttpTimeout;

  try {
    asio::io_context io;
    Clock::time_point now = Clock::now();
    Clock::duration budget = std::chrono::duration_cast<Clock::duration>(timeout);
    Exchange exchange(io, budget >= Clock::time_point::max() - now ? Clock::time_point::max() : now + budget);
    if (!target.tls) {
      tcp::socket socket(io);
      return Fetch(socket, io, exchange, target, header_fields);
    }
    // A session is resumed only for the host name it was verified for.
    const std::string session_key = target.host + " " + target.port;
    TlsStreamPtr stream;
    // Refused here, before any call into OpenSSL, in a child forked while
    // a TLS step of another thread was under way past the fork's bound.
    asio::ssl::context& context = ProcessTlsContext();
    {
      TlsCall step;
      stream.reset(new TlsStream(io, context));
      // SNI carries host names only, never address literals.
      if (!IsIpAddress(target.host) && SSL_set_tlsext_host_name(stream->native_handle(), target.host.c_str()) != 1) {
        HttpResult result;
        result.error = fmt::format("cannot send '{}' as the TLS server name", target.host);
        return result;
      }
      stream->set_verify_callback(asio::ssl::host_name_verification(target.host));
      if (TlsSessionPtr session = TlsSessions::Process().Find(session_key)) {
        SSL_set_session(stream->native_handle(), session.get());
      }
    }
    HttpResult result = Fetch(*stream, io, exchange, target, header_fields);
    if (!result.error) {
      TlsCall step;
      TlsSessions::Process().KeepFrom(session_key, stream->native_handle());
    }
    return result;
  } catch (const boost::system::system_error& e) {
    // Setting up a socket or a connection's TLS failed before any exchange.
    HttpResult result;
    result.error = MessageOf(e.code());
    return result;
  }
}

void InitHttpClient() {
  // The table of header names, which every request's Host field reaches.
  (void)http::string_to_field("Host");
  // The chunk markers of chunked bodies.
  (void)http::chunk_crlf().begin();
  (void)http::detail::chunk_last();
  // The standard library's views of Boost's own error categories.
  (void)static_cast<const std::error_category&>(boost::system::generic_category());
  (void)static_cast<const std::error_category&>(boost::system::system_category());
  (void)asio::error::get_ssl_category();
  (void)asio::ssl::error::get_stream_category();
}

}  // namespace platform
