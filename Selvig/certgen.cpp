#include "certgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "absl/strings/str_cat.h"

namespace selvig {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The same moment `years` calendar years later; 29 February becomes 1 March in a year
// without it, as calendar arithmetic normalises it.
time_t AddYears(time_t t, int years) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

std::string BuildCertificate(EVP_PKEY* key, const BIGNUM* serial, Cert* out) {
  Cert cert(X509_new());
  const time_t now = time(nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("SelfSigned Co"), -1,
                                       -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                       0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, 10)) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1 &&
            AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(cert.get(), NID_subject_alt_name, "DNS:*,IP:127.0.0.1") &&
            X509_sign(cert.get(), key, EVP_sha256()) > 0;
  if (!ok) return OpenSslError();
  *out = std::move(cert);
  return "";
}

// Creates or empties `path` with `mode` and hands it over as a stdio stream.
FILE* CreateFile(const std::string& path, mode_t mode, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || fchmod(fd, mode) != 0) {
    *error = absl::StrCat("open ", path, ": ", std::strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  return fdopen(fd, "w");
}

}  // namespace

std::string GenerateSelfSigned(const std::string& dir) {
  ERR_clear_error();
  PKey key(EVP_EC_gen("P-256"));
  if (key == nullptr) return "generování privátního klíče selhalo: " + OpenSslError();

  Bignum serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return "generování sériového čísla selhalo: " + OpenSslError();
  }

  Cert cert;
  if (std::string err = BuildCertificate(key.get(), serial.get(), &cert); !err.empty()) {
    return "vytváření certifikátu selhalo: " + err;
  }

  struct stat st;
  if (stat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), 0755);  // a failure shows up below

  std::string error;
  FILE* crt = CreateFile(dir + "/server.crt", 0644, &error);
  if (crt == nullptr) return "nemohu vytvořit server.crt: " + error;
  const bool crt_written = PEM_write_X509(crt, cert.get()) == 1;
  const bool crt_closed = fclose(crt) == 0;
  if (!crt_written || !crt_closed) return "zápis certifikátu do PEM selhal: " + OpenSslError();

  FILE* keyfile = CreateFile(dir + "/server.key", 0600, &error);
  if (keyfile == nullptr) return "nemohu vytvořit server.key: " + error;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(key.get()));
  if (p8 == nullptr) {
    fclose(keyfile);
    return "serializace privátního klíče selhala: " + OpenSslError();
  }
  const bool key_written = PEM_write_PKCS8_PRIV_KEY_INFO(keyfile, p8.get()) == 1;
  const bool key_closed = fclose(keyfile) == 0;
  if (!key_written || !key_closed) return "zápis privátního klíče do PEM selhal: " + OpenSslError();
  return "";
}

}  // namespace selvig
