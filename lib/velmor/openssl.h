// Owning pointers for OpenSSL's objects, freed by the one deleter every program uses: an
// object read or made with OpenSSL is held in one of these from the call that returns it,
// so that no path leaves it behind. Link velmor_openssl.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmor {

struct OpenSSLFree {
  // ASN1_INTEGER, ASN1_TIME and the other ASN.1 strings are one type.
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

template <typename T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree>;
using Asn1StringPtr = OpenSSLPtr<ASN1_STRING>;
using BignumPtr = OpenSSLPtr<BIGNUM>;
using BioPtr = OpenSSLPtr<BIO>;
using EvpPkeyPtr = OpenSSLPtr<EVP_PKEY>;
using EvpPkeyCtxPtr = OpenSSLPtr<EVP_PKEY_CTX>;
using GeneralNamesPtr = OpenSSLPtr<GENERAL_NAMES>;
using X509Ptr = OpenSSLPtr<X509>;
using X509CrlPtr = OpenSSLPtr<X509_CRL>;
using X509StorePtr = OpenSSLPtr<X509_STORE>;
using X509StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX>;

}  // namespace velmor
