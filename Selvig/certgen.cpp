#include "certgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "absl/strings/str_cat.h"
#include "mTLS/openssl_util.h"
#include "velmor/files.h"

namespace selvig {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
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

// What one certificate says besides its key and serial number.
struct CertSpec {
  std::vector<std::pair<const char*, std::string>> subject;  // name part, value
  time_t not_after = 0;
  std::vector<std::pair<int, const char*>> extensions;  // NID, configuration value
};

// Builds and signs the certificate of `key`: self-signed when `issuer` is null, else signed
// by `issuer` with `issuer_key`.
std::string BuildCertificate(EVP_PKEY* key, const BIGNUM* serial, const CertSpec& spec, time_t now,
                             X509* issuer, EVP_PKEY* issuer_key, Cert* out) {
  Cert cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  bool ok = cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  for (const auto& [part, value] : spec.subject) {
    ok = ok && X509_NAME_add_entry_by_txt(name, part, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                          -1, 0) == 1;
  }
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.not_after) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1;
  for (const auto& [nid, value] : spec.extensions) {
    ok = ok && AddExtension(cert.get(), signer, nid, value);
  }
  ok = ok && X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) return mtls::TakeOpenSSLErrorText();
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

// Creates `dir` itself (not its parents) when missing; a failure shows up when writing.
void MakeFolder(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), 0755);
}

// A new key and its certificate, written as `dir`/`crt_name` (0644) and `dir`/`key_name`
// (PKCS #8, 0600); `dir` itself is made when missing. `issuer` null: self-signed. Returns the empty
// text or the message.
std::string MakeKeyAndCertificate(const std::function<CertSpec(time_t now)>& spec, X509* issuer,
                                  EVP_PKEY* issuer_key, const std::string& dir,
                                  const std::string& crt_name, const std::string& key_name) {
  ERR_clear_error();
  PKey key(EVP_EC_gen("P-256"));
  if (key == nullptr) return "generování privátního klíče selhalo: " + mtls::TakeOpenSSLErrorText();

  Bignum serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return "generování sériového čísla selhalo: " + mtls::TakeOpenSSLErrorText();
  }

  Cert cert;
  const time_t now = time(nullptr);
  if (std::string err =
          BuildCertificate(key.get(), serial.get(), spec(now), now, issuer, issuer_key, &cert);
      !err.empty()) {
    return "vytváření certifikátu selhalo: " + err;
  }

  MakeFolder(dir);
  std::string error;
  FILE* crt = CreateFile(dir + "/" + crt_name, 0644, &error);
  if (crt == nullptr) return absl::StrCat("nemohu vytvořit ", crt_name, ": ", error);
  const bool crt_written = PEM_write_X509(crt, cert.get()) == 1;
  const bool crt_closed = fclose(crt) == 0;
  if (!crt_written || !crt_closed)
    return "zápis certifikátu do PEM selhal: " + mtls::TakeOpenSSLErrorText();

  FILE* keyfile = CreateFile(dir + "/" + key_name, 0600, &error);
  if (keyfile == nullptr) return absl::StrCat("nemohu vytvořit ", key_name, ": ", error);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
      EVP_PKEY2PKCS8(key.get()));
  if (p8 == nullptr) {
    fclose(keyfile);
    return "serializace privátního klíče selhala: " + mtls::TakeOpenSSLErrorText();
  }
  const bool key_written = PEM_write_PKCS8_PRIV_KEY_INFO(keyfile, p8.get()) == 1;
  const bool key_closed = fclose(keyfile) == 0;
  if (!key_written || !key_closed)
    return "zápis privátního klíče do PEM selhal: " + mtls::TakeOpenSSLErrorText();
  return "";
}

}  // namespace

std::string GenerateSelfSigned(const std::string& dir) {
  return MakeKeyAndCertificate(
      [](time_t now) {
        return CertSpec{{{"O", "SelfSigned Co"}, {"CN", "localhost"}},
                        AddYears(now, 10),
                        {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "DNS:*,IP:127.0.0.1"}}};
      },
      nullptr, nullptr, dir, "server.crt", "server.key");
}

std::string GenerateSiteCA(const std::string& dir) {
  for (const char* name : {kSiteCACert, kSiteCAKey}) {
    if (velmor::FileExists(dir + "/" + name)) {
      return absl::StrCat(dir, "/", name,
                          " už existuje: nová certifikační autorita by zneplatnila všechny "
                          "certifikáty vydané tou dosavadní; chcete-li opravdu novou, soubor "
                          "nejdřív smažte");
    }
  }
  return MakeKeyAndCertificate(
      [](time_t now) {
        return CertSpec{{{"O", kOrganisation}, {"CN", kSiteCAName}},
                        AddYears(now, kSiteCAYears),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}}};
      },
      nullptr, nullptr, dir, kSiteCACert, kSiteCAKey);
}

std::string ClientIdProblem(std::string_view id) {
  if (id.size() < 4 || id.size() > 36) return "musí mít 4 až 36 bajtů";
  if (id.front() == ' ' || id.back() == ' ' || id.front() == '\t' || id.back() == '\t') {
    return "nesmí začínat ani končit mezerou";
  }
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return "nesmí obsahovat řídicí znaky";
  }
  // The certificate holds it as UTF-8 text.
  ERR_clear_error();
  ASN1_STRING* text = nullptr;
  const int ok = ASN1_mbstring_copy(&text, reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING);
  ASN1_STRING_free(text);
  ERR_clear_error();
  if (ok < 0) return "musí to být text v UTF-8";
  return "";
}

std::string IssuedFileName(Role role, std::string_view id) {
  std::string name = role == Role::kAdministrator ? "administrator-" : "workstation-";
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name;
}

std::string IssueCertificate(const std::string& ca_dir, Role role, const std::string& id,
                             const std::string& out_dir, std::string* base_name) {
  if (std::string problem = ClientIdProblem(id); !problem.empty()) {
    return absl::StrCat("neplatné ID klienta \"", id, "\": ", problem);
  }
  const absl::StatusOr<std::string> ca_pem = velmor::ReadFile(ca_dir + "/" + kSiteCACert);
  if (!ca_pem.ok()) {
    return absl::StrCat("nemohu načíst certifikační autoritu: ", ca_pem.status().message());
  }
  const absl::StatusOr<std::string> ca_key_pem = velmor::ReadFile(ca_dir + "/" + kSiteCAKey);
  if (!ca_key_pem.ok()) {
    return absl::StrCat("nemohu načíst klíč certifikační autority: ",
                        ca_key_pem.status().message());
  }
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(ca_pem->data(), static_cast<int>(ca_pem->size()));
  Cert ca(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(ca_key_pem->data(), static_cast<int>(ca_key_pem->size()));
  PKey ca_key(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
  BIO_free(kb);
  if (ca == nullptr || ca_key == nullptr || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    return absl::StrCat("nemohu načíst certifikační autoritu: ", kSiteCACert, " a ", kSiteCAKey,
                        " v ", ca_dir,
                        " nejsou odpovídající certifikát a klíč: ", mtls::TakeOpenSSLErrorText());
  }
  const time_t ca_end = [&] {
    struct tm tm;
    return ASN1_TIME_to_tm(X509_get0_notAfter(ca.get()), &tm) == 1 ? timegm(&tm) : 0;
  }();

  if (ca_end <= time(nullptr)) {
    return absl::StrCat("certifikační autorita v ", ca_dir, "/", kSiteCACert,
                        " už neplatí: vytvořte novou (Selvig site-ca) a vydejte certifikáty znovu");
  }
  *base_name = IssuedFileName(role, id);
  const bool admin = role == Role::kAdministrator;
  return MakeKeyAndCertificate(
      [&](time_t now) {
        return CertSpec{
            {{"O", kOrganisation},
             {"OU", admin ? kAdministratorUnit : kWorkstationUnit},
             {"CN", id}},
            std::min(AddYears(now, admin ? kAdministratorYears : kWorkstationYears), ca_end),
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "clientAuth"},
             {NID_authority_key_identifier, "keyid:always"}}};
      },
      ca.get(), ca_key.get(), out_dir, *base_name + ".crt", *base_name + ".key");
}

}  // namespace selvig
