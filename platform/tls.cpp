#include "platform/tls.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "core/rag_exception.h"

namespace platform {

namespace {

RAGLibrary::ForkGate openssl_calls("OpenSSL (TLS)");

}  // namespace

TlsCall::TlsCall() : call_(openssl_calls) {}

SSL_CTX* SharedTlsClientContext() {
  // Made under the caller's TlsCall, so a fork never finds it half made.
  static SSL_CTX* const context = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) throw RAGLibrary::RagException("cannot make a TLS context");
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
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
}

void HoldTlsForFork(RAGLibrary::ForkDeadline deadline) { openssl_calls.HoldForFork(deadline); }

void ReleaseTlsAfterFork() { openssl_calls.ReleaseAfterFork(); }

void ResetTlsInForkChild() { openssl_calls.ResetInForkChild(); }

}  // namespace platform
