#include "platform/tls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/rag_exception.h"

namespace platform {

namespace {

RAGLibrary::ForkGate openssl_calls("OpenSSL (TLS)");

// OpenSSL frees a thread's own state (its error queue, its random
// generators) when the thread ends, in a thread-key destructor that holds a
// process-wide lock of OpenSSL's meanwhile. A thread that made TLS calls
// does that itself, inside a call of the gate: C++ thread-local objects are
// destroyed before the thread's keys, whose destructor then finds nothing
// left to free.
struct OpenSslThreadEnd {
  ~OpenSslThreadEnd() {
    if (openssl_calls.BusyAtFork()) return;
    RAGLibrary::ForkGate::Call call(openssl_calls);
    OPENSSL_thread_stop();
  }
};

void EndOpenSslWithThisThread() {
  thread_local OpenSslThreadEnd thread_end;
  (void)thread_end;
}

}  // namespace

TlsCall::TlsCall() : call_(openssl_calls) { EndOpenSslWithThisThread(); }

bool TlsUsable() { return !openssl_calls.BusyAtFork(); }

void RequireTlsUsable() { openssl_calls.RequireUsable(); }

SSL_CTX* SharedTlsClientContext() {
  // Made under the caller's TlsCall, so a fork never finds it half made.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) throw RAGLibrary::RagException("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_default_verify_paths(made);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    return made;
  }();
  return context;
}

void InitTls() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_CONFIG,
                   nullptr);
  // The random generator's first use sets up its state under a lock.
  (void)RAND_status();
  // Made once, under a lock, at the first certificate check.
  (void)SSL_get_ex_data_X509_STORE_CTX_idx();
}

void HoldTlsForFork(RAGLibrary::ForkDeadline deadline) { openssl_calls.HoldForFork(deadline); }

void ReleaseTlsAfterFork() { openssl_calls.ReleaseAfterFork(); }

void ResetTlsInForkChild() { openssl_calls.ResetInForkChild(); }

}  // namespace platform
