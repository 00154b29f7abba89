#include "mTLS/openssl_util.h"

#include "absl/strings/str_cat.h"

namespace mtls {
namespace {

// The text of OpenSSL error `code`; "unknown error" for none (0).
std::string ErrorText(unsigned long code) {
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

absl::Status OpenSSLError(std::string_view op) {
  // Takes the newest entry and drops the rest, whereas TakeOpenSSLErrorText removes only the
  // oldest.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return absl::UnknownError(absl::StrCat(std::string(op), ": ", ErrorText(code)));
}

std::string TakeOpenSSLErrorText() { return ErrorText(ERR_get_error()); }

std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it must be released with
  // OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

velmor::X509Ptr FromDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  velmor::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != Bytes(der) + der.size()) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

const EVP_MD* HashMd(HashFunction hash) {
  switch (hash) {
    case HashFunction::kSHA1:
      return EVP_sha1();
    case HashFunction::kSHA224:
      return EVP_sha224();
    case HashFunction::kSHA256:
      return EVP_sha256();
    case HashFunction::kSHA384:
      return EVP_sha384();
    case HashFunction::kSHA512:
      return EVP_sha512();
    case HashFunction::kUnknown:
      break;
  }
  return nullptr;
}

HashFunction HashOfMd(const EVP_MD* md) {
  if (md == nullptr) return HashFunction::kUnknown;
  switch (EVP_MD_get_type(md)) {
    case NID_sha1:
      return HashFunction::kSHA1;
    case NID_sha224:
      return HashFunction::kSHA224;
    case NID_sha256:
      return HashFunction::kSHA256;
    case NID_sha384:
      return HashFunction::kSHA384;
    case NID_sha512:
      return HashFunction::kSHA512;
    default:
      return HashFunction::kUnknown;
  }
}

}  // namespace mtls
