#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A response as received: status code, reason phrase (the phrase the server
// sent, or the standard phrase of the code when it sent none) and body.
struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;
};

// The outcome of one request: an error text when no complete response could
// be obtained, otherwise the response (whatever its status).
struct HttpResult {
  std::optional<std::string> error;
  HttpResponse response;
};

// Time allowed for a whole exchange (resolve, connect, TLS handshake, send,
// receive) when the caller passes zero.
inline constexpr std::chrono::seconds kDefaultHttpTimeout{30};
// Largest response body accepted, as received and once decoded; a larger one
// ends the exchange with an error.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{64} << 20;

// One HTTP/1.1 GET of url ("http://" or "https://", scheme case-insensitive,
// host, optional port, target; a fragment is not sent). The request carries
// a Host field built from the URL and the given header fields. Redirects are
// not followed: a 301 comes back as a response like any other. The request
// asks for no content coding, but the body of a 2xx answer that the server
// encoded anyway (gzip, deflate) comes back decoded; one that cannot be
// decoded (an unknown coding, corrupt data) ends the exchange with an error
// naming the coding. Bodies of other answers come back as received.
//
// https verifies the server's certificate chain against the process's one
// trust store (platform/tls.h: the system's, or what SSL_CERT_FILE and
// SSL_CERT_DIR name as they stand at the process's first https request,
// this client's or the OpenAI client's) and its name against the URL's
// host, and sends the host as SNI. Every https request of the process
// shares one TLS context (platform/tls.h), made at the first; each call
// into OpenSSL is a short step inside a TlsCall. The TLS session of a
// host and port is kept (for 256 of them at most) and resumed by the next
// request to the same host name and port.
//
// timeout bounds the whole exchange; zero means kDefaultHttpTimeout. It
// counts only time in which this process ran: time in which it was stopped
// (Ctrl-Z, SIGSTOP, a debugger) or not scheduled does not count, and what
// has arrived by the deadline is still taken before the exchange ends in a
// time-out. Name resolution runs on the system resolver, whose own
// time-outs apply while it runs. Never throws for network, protocol or URL failures: they come
// back as the error text (an unusable URL, "Connection refused",
// "certificate verify failed", "The socket was closed due to a timeout",
// "partial message", ...). An https request throws RagException in a
// process that refuses TLS (a child forked while a TLS step of another
// thread was under way past the fork's bound), and when the shared TLS
// context cannot be made.
//
// Reentrant: every call owns its connection and buffers.
HttpResult HttpGet(const std::string& url, const std::vector<std::pair<std::string, std::string>>& header_fields,
                   std::chrono::nanoseconds timeout);

// Makes the tables Beast and Boost.System build on first use, in
// function-local statics a fork could copy half made: called once while
// the library loads (loaders/process_set_up.cpp), before any request.
void InitHttpClient();

}  // namespace platform
