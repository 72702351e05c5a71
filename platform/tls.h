#pragma once

#include <openssl/ssl.h>

#include "core/fork_gate.h"

namespace platform {

// The process's TLS: OpenSSL's one-time set-up, the rule for every call
// into OpenSSL, and the one client context that https requests share.
//
// OpenSSL takes process-wide locks of its own inside its calls (algorithm
// fetches, its random generator, its one-time set-up). A fork while one of
// the library's threads holds one would leave it held in the child, whose
// next TLS step, ours or Python's own ssl and hashlib, would wait for ever.
// So every call of the library into OpenSSL (a context's set-up, each
// handshake, read and write step, a connection's end, and curl's TLS work)
// runs as a short step inside a TlsCall, and never while waiting for the
// network; the fork's prepare handler waits for the steps under way
// (core/fork_gate.h). A thread that made TLS calls also ends its OpenSSL
// state (which OpenSSL frees under a lock of its own) inside one, as the
// thread ends.
class TlsCall {
 public:
  // Throws RagException in a child forked while a step was under way past
  // the fork's bound.
  TlsCall();
  TlsCall(const TlsCall&) = delete;
  TlsCall& operator=(const TlsCall&) = delete;

 private:
  RAGLibrary::ForkGate::Call call_;
};

// False in a child forked while a step was under way past the fork's bound:
// there TlsCall throws, and nothing may call into OpenSSL.
bool TlsUsable();
// Throws TlsCall's RagException when TLS is not usable in this process.
void RequireTlsUsable();

// The process's one trust store, shared by every https request (the web
// loader's and the OpenAI client's): the certificates and revocation lists
// of the file SSL_CERT_FILE names (OpenSSL's default file when unset) and
// the folders SSL_CERT_DIR names (OpenSSL's default folder when unset), as
// those stand at the process's first https request, with OpenSSL's rules:
// read with secure_getenv (ignored in a set-user-ID program), an empty
// value, a file that cannot be read and a file holding no certificate add
// nothing, and a file with a block that cannot be decoded adds nothing
// either. The folders are looked up at each handshake, as OpenSSL does.
// Read at the first call in short steps (one certificate each), each its
// own TlsCall, so a fork meanwhile waits for one certificate at most and
// its child goes on with the reading; threads that call at once share the
// reading. Call outside any TlsCall. Throws RagException in a process that
// refuses TLS. Never freed.
X509_STORE* ProcessTrustStore();

// The shared client context of the web loader's https pages: TLS 1.2 and
// later, the peer's certificate verified against ProcessTrustStore(), made
// once, at the first call, in steps of its own. Call outside any TlsCall.
// Throws RagException when the context cannot be made, and in a process
// that refuses TLS. Never freed.
SSL_CTX* SharedTlsClientContext();

// OpenSSL's one-time set-up (its library, error strings, configuration,
// random generator and the index its certificate checks use), done while
// the library loads (loaders/process_set_up.cpp), so no worker thread runs
// it lazily.
void InitTls();

// For the process's fork handlers (loaders/process_set_up.cpp).
void HoldTlsForFork(RAGLibrary::ForkDeadline deadline);
void ReleaseTlsAfterFork();
void ResetTlsInForkChild();

}  // namespace platform
