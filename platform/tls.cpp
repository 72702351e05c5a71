#include "platform/tls.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/rag_exception.h"

namespace platform {

namespace {

RAGLibrary::ForkGate openssl_calls("OpenSSL (TLS)");

// The process's trust store once whole, and the shared client context once
// made: published with one store each, read without a lock.
std::atomic<X509_STORE*> whole_trust_store{nullptr};
std::atomic<SSL_CTX*> shared_context{nullptr};
// Taken only inside a TlsCall: the context is made by one thread.
std::mutex shared_context_mutex;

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

// What a file holds, or none when it cannot be read. Read outside any
// TlsCall: a slow disk holds up no fork.
std::optional<std::string> ContentsOf(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return contents;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509CrlFree {
  void operator()(X509_CRL* list) const { X509_CRL_free(list); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpenSslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};

// The first use of a kind of algorithm (ciphers, digests, ...) makes
// OpenSSL build every algorithm of that kind its providers offer, and the
// process's first TLS context (ours or curl's) uses them all: milliseconds
// in one call. The reading of the trust store, which comes before any
// context, makes them first, one kind per step.
void FetchAlgorithmsOfKind(std::size_t kind) {
  switch (kind) {
    case 0:
      EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
      break;
    case 1:
      EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
      break;
    case 2:
      EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "EC", nullptr));
      break;
    case 3:
      EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "ECDSA", nullptr));
      break;
    case 4:
      EVP_KEYEXCH_free(EVP_KEYEXCH_fetch(nullptr, "ECDH", nullptr));
      break;
    case 5:
      EVP_KDF_free(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
      break;
    case 6:
      EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
      break;
  }
  ERR_clear_error();
}
constexpr std::size_t kAlgorithmKinds = 7;

// The reading of the process's trust store, one short step at a time, as
// OpenSSL's default paths read it (X509_STORE_set_default_paths): the
// file's certificates and revocation lists, all of them or, when a block
// cannot be decoded, none; the folders and the default store URI as
// lookups, read at each handshake. Each certificate's extensions are worked
// out as it is read, before any handshake shares it: OpenSSL does that
// lazily, at a certificate's first check, under a lock that the threads
// reading them afterwards do not take. Used only inside TlsCalls, under
// the lock of TrustStoreReadingState: a fork finds it between two steps,
// and its child goes on with its own copy.
class TrustStoreReading {
 public:
  // Takes the next step. Returns the store once it is whole; sets file to
  // the path to read when the reading waits for the file's contents
  // (TakeFile), which the caller reads outside any step.
  X509_STORE* Step(std::optional<std::string>& file) {
    switch (stage_) {
      case Stage::kAlgorithms:
        FetchAlgorithmsOfKind(algorithm_kinds_fetched_++);
        if (algorithm_kinds_fetched_ == kAlgorithmKinds) stage_ = Stage::kStart;
        return nullptr;
      case Stage::kStart:
        Start();
        return nullptr;
      case Stage::kFile:
        file = path_;
        return nullptr;
      case Stage::kDecoding:
        DecodeOne();
        return nullptr;
      case Stage::kAdding:
        AddOne();
        return nullptr;
      case Stage::kWhole:
        return store_;
    }
    return nullptr;
  }

  // The file's contents (none: it cannot be read), when still awaited.
  void TakeFile(std::optional<std::string> contents) {
    if (stage_ != Stage::kFile) return;
    if (!contents) return Finish();
    contents_ = std::move(*contents);
    pem_.reset(BIO_new_mem_buf(contents_.data(), static_cast<int>(contents_.size())));
    if (!pem_) return Finish();
    stage_ = Stage::kDecoding;
  }

 private:
  enum class Stage { kAlgorithms, kStart, kFile, kDecoding, kAdding, kWhole };

  // The environment as it stands now, at the first https request, and the
  // lookups of the folders and the default store (which read nothing yet).
  void Start() {
    store_ = X509_STORE_new();
    if (store_ == nullptr) throw RAGLibrary::RagException("cannot make the TLS trust store");
    const char* file = secure_getenv(X509_get_default_cert_file_env());
    path_ = file != nullptr ? file : X509_get_default_cert_file();
    if (X509_LOOKUP* folders = X509_STORE_add_lookup(store_, X509_LOOKUP_hash_dir())) {
      X509_LOOKUP_add_dir(folders, nullptr, X509_FILETYPE_DEFAULT);
    }
    if (X509_LOOKUP* uris = X509_STORE_add_lookup(store_, X509_LOOKUP_store())) {
      X509_LOOKUP_add_store(uris, nullptr);
    }
    ERR_clear_error();
    stage_ = Stage::kFile;
  }

  // The file's next PEM block, decoded: a certificate or a revocation list
  // is kept for adding, any other block passed over. The end of the blocks
  // goes on to adding them; a block that cannot be decoded drops them all.
  void DecodeOne() {
    char* name_text = nullptr;
    char* header_text = nullptr;
    unsigned char* data_bytes = nullptr;
    long length = 0;
    const int read = PEM_read_bio(pem_.get(), &name_text, &header_text, &data_bytes, &length);
    const std::unique_ptr<char, OpenSslFree> name(name_text);
    const std::unique_ptr<char, OpenSslFree> header(header_text);
    const std::unique_ptr<unsigned char, OpenSslFree> data(data_bytes);
    if (read == 0) {
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end) return Drop();
      stage_ = Stage::kAdding;
      return;
    }
    const bool trusted = std::strcmp(name.get(), PEM_STRING_X509_TRUSTED) == 0;
    const bool certificate = trusted || std::strcmp(name.get(), PEM_STRING_X509) == 0 ||
                             std::strcmp(name.get(), PEM_STRING_X509_OLD) == 0;
    const bool revocations = std::strcmp(name.get(), PEM_STRING_X509_CRL) == 0;
    if (!certificate && !revocations) return;
    // An encrypted block: OpenSSL tries an empty password, which no real
    // encryption takes.
    EVP_CIPHER_INFO cipher{};
    if (PEM_get_EVP_CIPHER_INFO(header.get(), &cipher) == 0 || cipher.cipher != nullptr) return Drop();
    const unsigned char* at = data.get();
    if (certificate) {
      std::unique_ptr<X509, X509Free> decoded(trusted ? d2i_X509_AUX(nullptr, &at, length)
                                                      : d2i_X509(nullptr, &at, length));
      if (!decoded) return Drop();
      (void)X509_check_purpose(decoded.get(), -1, 0);
      certificates_.push_back(std::move(decoded));
    } else {
      std::unique_ptr<X509_CRL, X509CrlFree> decoded(d2i_X509_CRL(nullptr, &at, length));
      if (!decoded) return Drop();
      revocation_lists_.push_back(std::move(decoded));
    }
  }

  void Drop() {
    ERR_clear_error();
    certificates_.clear();
    revocation_lists_.clear();
    stage_ = Stage::kAdding;
  }

  // One certificate or revocation list into the store (a copy already there
  // is not added twice).
  void AddOne() {
    if (!certificates_.empty()) {
      X509_STORE_add_cert(store_, certificates_.back().get());
      certificates_.pop_back();
    } else if (!revocation_lists_.empty()) {
      X509_STORE_add_crl(store_, revocation_lists_.back().get());
      revocation_lists_.pop_back();
    } else {
      return Finish();
    }
    ERR_clear_error();
  }

  void Finish() {
    pem_.reset();
    std::string().swap(contents_);
    certificates_.clear();
    revocation_lists_.clear();
    stage_ = Stage::kWhole;
    whole_trust_store.store(store_, std::memory_order_release);
  }

  Stage stage_ = Stage::kAlgorithms;
  std::size_t algorithm_kinds_fetched_ = 0;
  X509_STORE* store_ = nullptr;
  std::string path_;
  std::string contents_;
  std::unique_ptr<BIO, BioFree> pem_;  // over contents_
  // Decoded and not yet added; added from the back.
  std::vector<std::unique_ptr<X509, X509Free>> certificates_;
  std::vector<std::unique_ptr<X509_CRL, X509CrlFree>> revocation_lists_;
};

// Constant-initialised, so no fork finds it half made, and never
// destroyed: a thread may read the store as the process exits.
union TrustStoreReadingState {
  constexpr TrustStoreReadingState() : state() {}
  ~TrustStoreReadingState() {}
  struct {
    // Taken only inside TlsCalls. Guards reading.
    std::mutex mutex;
    TrustStoreReading reading;
  } state;
};
constinit TrustStoreReadingState trust_store_reading_state;
auto& trust_store_reading = trust_store_reading_state.state;

}  // namespace

TlsCall::TlsCall() : call_(openssl_calls) { EndOpenSslWithThisThread(); }

bool TlsUsable() { return !openssl_calls.BusyAtFork(); }

void RequireTlsUsable() { openssl_calls.RequireUsable(); }

X509_STORE* ProcessTrustStore() {
  RequireTlsUsable();
  if (X509_STORE* whole = whole_trust_store.load(std::memory_order_acquire)) return whole;
  for (;;) {
    std::optional<std::string> file;
    {
      TlsCall step;
      std::lock_guard<std::mutex> lock(trust_store_reading.mutex);
      if (X509_STORE* whole = trust_store_reading.reading.Step(file)) return whole;
    }
    if (file) {
      std::optional<std::string> contents = ContentsOf(*file);
      TlsCall step;
      std::lock_guard<std::mutex> lock(trust_store_reading.mutex);
      trust_store_reading.reading.TakeFile(std::move(contents));
    }
  }
}

SSL_CTX* SharedTlsClientContext() {
  RequireTlsUsable();
  if (SSL_CTX* made = shared_context.load(std::memory_order_acquire)) return made;
  X509_STORE* const store = ProcessTrustStore();
  TlsCall step;
  std::lock_guard<std::mutex> lock(shared_context_mutex);
  if (SSL_CTX* made = shared_context.load(std::memory_order_relaxed)) return made;
  SSL_CTX* const made = SSL_CTX_new(TLS_client_method());
  if (made == nullptr) throw RAGLibrary::RagException("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
  SSL_CTX_set_options(made, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set1_cert_store(made, store);
  SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
  shared_context.store(made, std::memory_order_release);
  return made;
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
