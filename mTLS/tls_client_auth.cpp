// OpenSSL has no public interface for a private key that signs elsewhere except its
// engine and legacy key-method API; a key of our own engine routes the handshake signature
// to the provider's signer. Only keys made here carry the engine, so every other key of the
// process keeps OpenSSL's own code path.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "mTLS/tls_client_auth.h"

#include <openssl/engine.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "mTLS/openssl_util.h"

namespace mtls {
namespace {

// What a delegating key knows: the signer and where to report its failure.
struct KeyLink {
  // Shared, because OpenSSL signs after CertificateCallback has returned and dropped its own
  // reference.
  std::shared_ptr<const Signer> signer;
  // Not owned; DelegatedSign writes to it later in the handshake.
  ClientAuth* auth;
};

struct Delegation {
  int rsa_index = -1;
  EVP_PKEY_METHOD* method = nullptr;
  ENGINE* engine = nullptr;
};

// OpenSSL also runs this for RSA objects that never got a KeyLink; their ptr is null and the
// delete does nothing.
void FreeKeyLink(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<KeyLink*>(ptr);
}

// Declared early because DelegatedSign needs the index made by the set-up, and the set-up needs
// DelegatedSign.
const Delegation& GetDelegation();

// Replaces the sign step of OpenSSL's RSA method. `tbs` is the digest, already computed; the
// padding and hash chosen on the context are read back and handed to the signer as options.
// Returns 1 on success and 0 on failure.
int DelegatedSign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                  size_t tbslen) {
  const RSA* rsa = EVP_PKEY_get0_RSA(EVP_PKEY_CTX_get0_pkey(ctx));
  if (rsa == nullptr) return 0;
  const auto* link = static_cast<const KeyLink*>(RSA_get_ex_data(rsa, GetDelegation().rsa_index));
  if (link == nullptr) return 0;
  const size_t size = static_cast<size_t>(RSA_size(rsa));
  // A null buffer is OpenSSL asking how much room to allocate; the signer must not be called for
  // it.
  if (sig == nullptr) {
    *siglen = size;
    return 1;
  }
  int padding = 0;
  const EVP_MD* md = nullptr;
  int salt = 0;
  EVP_PKEY_CTX_get_rsa_padding(ctx, &padding);
  EVP_PKEY_CTX_get_signature_md(ctx, &md);
  SignerOpts opts;
  opts.hash = HashOfMd(md);
  // The salt length is passed on as OpenSSL holds it, which may be a negative marker such as
  // RSA_PSS_SALTLEN_DIGEST (-1) instead of a byte count.
  if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_get_rsa_pss_saltlen(ctx, &salt) > 0) {
    opts.pss_salt_length = salt;
  }
  auto signature =
      link->signer->Sign(std::string_view(reinterpret_cast<const char*>(tbs), tbslen), opts);
  if (!signature.ok()) {
    if (link->auth->error.ok()) link->auth->error = signature.status();
    return 0;
  }
  // On entry *siglen is the room in sig, so a longer signature is refused before the copy.
  if (signature->size() > *siglen) return 0;
  std::memcpy(sig, signature->data(), signature->size());
  *siglen = signature->size();
  return 1;
}

int EngineKeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  static const int kNids[] = {EVP_PKEY_RSA};
  // OpenSSL calls this in two ways: with a null method it wants the list of key types and their
  // count, otherwise the method for the one type `nid`.
  if (method == nullptr) {
    *nids = kNids;
    return 1;
  }
  *method = nid == EVP_PKEY_RSA ? GetDelegation().method : nullptr;
  return *method != nullptr;
}

const Delegation& GetDelegation() {
  static Delegation d;
  static std::once_flag once;
  // The built-in RSA method is copied whole and only its sign function replaced, so initialisation
  // and padding controls work as usual. Nothing in here may call GetDelegation, as re-entering the
  // same once_flag would deadlock.
  std::call_once(once, [] {
    d.rsa_index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKeyLink);
    d.method = EVP_PKEY_meth_new(EVP_PKEY_RSA, EVP_PKEY_FLAG_AUTOARGLEN);
    EVP_PKEY_meth_copy(d.method, EVP_PKEY_meth_find(EVP_PKEY_RSA));
    int (*sign_init)(EVP_PKEY_CTX*) = nullptr;
    EVP_PKEY_meth_get_sign(d.method, &sign_init, nullptr);
    EVP_PKEY_meth_set_sign(d.method, sign_init, DelegatedSign);
    d.engine = ENGINE_new();
    ENGINE_set_id(d.engine, "velmor-store");
    ENGINE_set_name(d.engine, "keys of the certificate store");
    ENGINE_set_pkey_meths(d.engine, EngineKeyMethods);
  });
  return d;
}

// A key that carries the public half of `cert` and signs through `signer`.
absl::StatusOr<velmor::EvpPkeyPtr> DelegatingKey(X509* cert, std::shared_ptr<const Signer> signer,
                                                 ClientAuth* auth) {
  const Delegation& d = GetDelegation();
  RSA* pub = EVP_PKEY_get1_RSA(X509_get0_pubkey(cert));
  if (pub == nullptr) {
    ERR_clear_error();
    return absl::UnknownError("certificate key cannot sign with RSA-PSS");
  }
  const BIGNUM *n = nullptr, *e = nullptr;
  RSA_get0_key(pub, &n, &e, nullptr);
  RSA* rsa = RSA_new();
  RSA_set0_key(rsa, BN_dup(n), BN_dup(e), nullptr);
  RSA_free(pub);
  RSA_set_ex_data(rsa, d.rsa_index, new KeyLink{std::move(signer), auth});
  velmor::EvpPkeyPtr key(EVP_PKEY_new());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return OpenSSLError("client key");
  }
  if (EVP_PKEY_set1_engine(key.get(), d.engine) != 1) return OpenSSLError("client key");
  return key;
}

int CertificateCallback(SSL* ssl, void* arg) {
  auto* auth = static_cast<ClientAuth*>(arg);
  if (!auth->provider) return 1;
  std::vector<uint16_t> schemes;
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < count; ++i) {
    unsigned char rsig = 0, rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    schemes.push_back(static_cast<uint16_t>(rhash << 8 | rsig));
  }
  const auto fail = [&](absl::Status status) {
    if (auth->error.ok()) auth->error = std::move(status);
    return 0;
  };
  auto certificate = auth->provider->GetClientCertificate(schemes);
  if (!certificate.ok()) return fail(certificate.status());
  if (certificate->chain.empty()) return fail(absl::UnknownError("certificate not found"));
  velmor::X509Ptr parsed = certificate->leaf ? nullptr : FromDer(certificate->chain.front());
  X509* leaf = certificate->leaf ? certificate->leaf.get() : parsed.get();
  if (leaf == nullptr) return fail(absl::UnknownError("x509: malformed certificate"));
  auto key = DelegatingKey(leaf, certificate->private_key, auth);
  if (!key.ok()) return fail(key.status());
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < certificate->chain.size(); ++i) {
    if (velmor::X509Ptr c = FromDer(certificate->chain[i])) sk_X509_push(chain, c.release());
  }
  const int ok = SSL_use_cert_and_key(ssl, leaf, key->get(), chain, 1);
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) return fail(OpenSSLError("client certificate"));
  return 1;
}

}  // namespace

absl::Status InstallClientAuth(SSL_CTX* ctx, ClientAuth* auth) {
  // Done before the callback is installed, so a failure here leaves `ctx` without a callback.
  if (SSL_CTX_set1_client_sigalgs_list(
          ctx, "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512") != 1) {
    return OpenSSLError("client signature schemes");
  }
  SSL_CTX_set_cert_cb(ctx, CertificateCallback, auth);
  return absl::OkStatus();
}

}  // namespace mtls
