/*
 * Makes P-256 keys with X.509 certificates and keeps the revocation list of a small certification
 * authority, all as PEM files in folders the caller names. The generating and issuing functions
 * describe a certificate in a CertSpec callback and hand it to MakeKeyAndCertificate, which
 * creates the key, has BuildCertificate sign and writes two new files. Issuing for a client or a
 * server, revoking and renewing need the authority's files first, which LoadSiteCA reads and
 * checks on every call. Revoking and renewing load the present list and sign the whole of it again
 * in SignAndWrite. Failures come back as message text, the empty text meaning success.
 */
#include "Selvig/certgen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "mTLS/openssl_util.h"
#include "velmor/files.h"

namespace selvig {
namespace {

// The freeing function is part of the type, so the deleter holds no data and the smart pointers
// below stay as small as raw ones.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Crl = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;

// The first PEM object that `read` (PEM_read_bio_X509, ...) finds in `pem`, or null.
template <typename Ptr, typename Read>
Ptr ReadPem(std::string_view pem, Read read) {
  // The stream reads `pem` in place without copying it, so the text has to stay alive until `read`
  // returns. The nulls passed to `read` mean no object to reuse, no password callback and no
  // argument for one.
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr(bio == nullptr ? nullptr : read(bio.get(), nullptr, nullptr, nullptr));
}

// Turns a configuration text such as "critical,CA:FALSE" into an extension and appends it to
// `cert`. Values like "hash" and "keyid:always" are worked out from the certificates in the
// context: the first from the public key of `cert`, the second from the subject key identifier of
// `issuer`. Both must be set before this call.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether adding worked or not.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The same moment `years` calendar years later; 29 February becomes 1 March in a year
// without it, as calendar arithmetic normalises it.
time_t AddYears(time_t t, int years) {
  // Both conversions work in UTC, so the machine's time zone and summer time do not move the
  // result. tm_year counts from 1900: 2024 is 124, and ten years later 134 is 2034.
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// What one certificate says besides its key and serial number.
struct CertSpec {
  std::vector<std::pair<const char*, std::string>> subject;  // name part, value
  time_t not_after = 0;
  // The values are bare pointers, unlike the subject's strings: the text behind them must live
  // until the certificate is built.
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
    // Length -1 reads the value up to its terminating zero; the following -1 and 0 append it as a
    // name component of its own. The order in the CertSpec is therefore the order in the
    // certificate's name.
    ok = ok && X509_NAME_add_entry_by_txt(name, part, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                          -1, 0) == 1;
  }
  // A self-signed certificate is its own signer, so its issuer name is copied from its own
  // subject, which has to be complete by now.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.not_after) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1;
  // Extensions follow the public key because a key identifier of the kind "hash" is computed from
  // it.
  for (const auto& [nid, value] : spec.extensions) {
    ok = ok && AddExtension(cert.get(), signer, nid, value);
  }
  // The signature covers everything set above, so it comes last; a field changed afterwards would
  // make it invalid. X509_sign returns the signature's size, not 1, hence the comparison with 0.
  ok = ok && X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) return mtls::TakeOpenSSLErrorText();
  *out = std::move(cert);
  return "";
}

// Why Selvig will not create `path`: it exists (a symbolic link too, even a dangling one,
// whose target Selvig never writes through); empty when nothing is there.
std::string ExistingEntry(const std::string& path) {
  struct stat st;
  // Any failure of lstat counts as nothing there, a folder that cannot be searched too; the open
  // in WriteNewFile then reports the real reason.
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    return absl::StrCat(path,
                        " je symbolický odkaz: Selvig přes odkazy nezapisuje; odkaz odstraňte "
                        "a spusťte Selvig znovu");
  }
  return absl::StrCat(path,
                      " už existuje: Selvig existující soubory nepřepisuje; chcete-li nový, "
                      "soubor nejdřív smažte");
}

// Writes `data` to the new file `path` with `mode`, given to `owner` when set; never
// through a symbolic link and never over an existing file.
std::string WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                         const std::optional<FileOwner>& owner) {
  // O_EXCL makes the check and the creation one step, so a file that appeared after the caller's
  // earlier look is still not overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST || err == ELOOP) return ExistingEntry(path);
    return absl::StrCat("open ", path, ": ", std::strerror(err));
  }
  // The umask may have taken bits from the mode given to open, so fchmod sets it exactly. Mode and
  // owner are settled before the first byte is written, so a private key is never in the file
  // under other ones.
  bool ok =
      fchmod(fd, mode) == 0 && (!owner.has_value() || fchown(fd, owner->uid, owner->gid) == 0);
  // write may take less than asked: of 300 bytes it accepts 100, and the next round offers the
  // other 200 from offset 100. An interrupted call is repeated from the same offset; a result of 0
  // ends the loop as a failure.
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Kept before close, which may overwrite errno. When the writing went well and only close
  // failed, the message uses the errno of close instead.
  const int err = errno;
  if (close(fd) != 0 || !ok) {
    // A half-written file would also block the next run, which refuses existing files.
    unlink(path.c_str());
    return absl::StrCat("write ", path, ": ", std::strerror(ok ? errno : err));
  }
  return "";
}

// Creates `dir` itself (not its parents) when missing; a failure shows up when writing.
void MakeFolder(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), 0755);
}

// The PEM text of what `write` puts into a memory stream; empty when it fails.
std::string PemText(const std::function<bool(BIO*)>& write) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || !write(bio.get())) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the stream's own buffer, so the text is copied out before the stream is
  // freed on return.
  return std::string(data, static_cast<size_t>(size));
}

// Where a new key and its certificate go: `dir`/`crt_name` (0644) and `dir`/`key_name`
// (PKCS #8, 0600), both given to `owner` when set.
struct Output {
  std::string dir, crt_name, key_name;
  std::optional<FileOwner> owner;
};

// A new key and its certificate, written to `out`; `dir` itself is made when missing.
// `issuer` null: self-signed. Writes nothing when either file is already there. Returns the
// empty text or the message.
std::string MakeKeyAndCertificate(const std::function<CertSpec(time_t now)>& spec, X509* issuer,
                                  EVP_PKEY* issuer_key, const Output& out) {
  const std::string crt_path = out.dir + "/" + out.crt_name;
  const std::string key_path = out.dir + "/" + out.key_name;
  // Both paths are checked before any work, so a leftover key without its certificate is enough to
  // stop the run with nothing created.
  for (const std::string& path : {crt_path, key_path}) {
    if (std::string existing = ExistingEntry(path); !existing.empty()) return existing;
  }
  // OpenSSL's error queue belongs to the thread and keeps old entries; emptied here, it holds only
  // what this run adds.
  ERR_clear_error();
  PKey key(EVP_EC_gen("P-256"));
  if (key == nullptr) return "generování privátního klíče selhalo: " + mtls::TakeOpenSSLErrorText();

  // 128 random bits are at most 16 bytes, within the 20 bytes (40 hexadecimal digits) that
  // SerialToRevoke accepts. The top bit may be zero, so some numbers are shorter.
  Bignum serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return "generování sériového čísla selhalo: " + mtls::TakeOpenSSLErrorText();
  }

  Cert cert;
  // One reading of the clock serves both the start of validity and the end that `spec` derives
  // from it, so the two cannot drift apart.
  const time_t now = time(nullptr);
  if (std::string err =
          BuildCertificate(key.get(), serial.get(), spec(now), now, issuer, issuer_key, &cert);
      !err.empty()) {
    return "vytváření certifikátu selhalo: " + err;
  }
  // Both PEM texts are ready before the first file is created, so a failed conversion leaves
  // nothing on the disk.
  const std::string crt_pem =
      PemText([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  if (crt_pem.empty()) return "zápis certifikátu do PEM selhal: " + mtls::TakeOpenSSLErrorText();
  const std::string key_pem = PemText([&](BIO* b) {
    // No cipher and no passphrase are given: the key is stored unencrypted, and the file mode 0600
    // is what keeps other users from reading it.
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (key_pem.empty()) {
    return "serializace privátního klíče selhala: " + mtls::TakeOpenSSLErrorText();
  }

  MakeFolder(out.dir);
  if (std::string err = WriteNewFile(crt_path, crt_pem, 0644, out.owner); !err.empty()) {
    return absl::StrCat("nemohu vytvořit ", out.crt_name, ": ", err);
  }
  if (std::string err = WriteNewFile(key_path, key_pem, 0600, out.owner); !err.empty()) {
    // Without its key the certificate is useless, and left behind it would make the next run
    // refuse to start. It is this call's own file, since WriteNewFile succeeds only when it
    // created it.
    unlink(crt_path.c_str());
    return absl::StrCat("nemohu vytvořit ", out.key_name, ": ", err);
  }
  return "";
}

// The site CA in `ca_dir`, read and checked: its certificate and key belong together and
// it is still valid.
struct SiteCA {
  Cert cert;
  PKey key;
  // End of the authority's validity in seconds since 1970, UTC. Certificates it issues and the
  // next update of its revocation list are cut to this moment.
  time_t end = 0;
};

// Fills `ca` from the two files and gives a message when either cannot be read, they do not match
// or the authority has expired. Issuing, revoking and renewing all pass through here, so an
// expired authority stops each of them.
std::string LoadSiteCA(const std::string& ca_dir, SiteCA* ca) {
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
  ca->cert = ReadPem<Cert>(*ca_pem, PEM_read_bio_X509);
  ca->key = ReadPem<PKey>(*ca_key_pem, PEM_read_bio_PrivateKey);
  if (ca->cert == nullptr || ca->key == nullptr ||
      X509_check_private_key(ca->cert.get(), ca->key.get()) != 1) {
    return absl::StrCat("nemohu načíst certifikační autoritu: ", kSiteCACert, " a ", kSiteCAKey,
                        " v ", ca_dir,
                        " nejsou odpovídající certifikát a klíč: ", mtls::TakeOpenSSLErrorText());
  }
  struct tm tm;
  // An end date that cannot be converted becomes 0, the year 1970, and is then turned down as
  // expired by the next check.
  ca->end = ASN1_TIME_to_tm(X509_get0_notAfter(ca->cert.get()), &tm) == 1 ? timegm(&tm) : 0;
  if (ca->end <= time(nullptr)) {
    return absl::StrCat("certifikační autorita v ", ca_dir, "/", kSiteCACert,
                        " už neplatí: vytvořte novou (Selvig site-ca) a vydejte certifikáty znovu");
  }
  return "";
}

// The current revocation list of the site CA, checked to be its own; an empty one when
// there is none yet.
std::string LoadRevocationList(const std::string& ca_dir, const SiteCA& ca, Crl* crl) {
  const std::string path = ca_dir + "/" + kSiteCRL;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // The new list has no issuer, dates or signature yet; SignAndWrite fills them in.
    crl->reset(X509_CRL_new());
    return *crl == nullptr ? mtls::TakeOpenSSLErrorText() : "";
  }
  // lstat does not follow links, so a symbolic link is turned down here as well, even if it leads
  // to a good list.
  if (!S_ISREG(st.st_mode)) return absl::StrCat(path, " není obyčejný soubor");
  const absl::StatusOr<std::string> pem = velmor::ReadFile(path);
  if (!pem.ok()) return std::string(pem.status().message());
  *crl = ReadPem<Crl>(*pem, PEM_read_bio_X509_CRL);
  // Signing again vouches for every entry in the list, so a list from another authority, such as
  // one left by a previous site CA, must not get that far.
  if (*crl == nullptr || X509_CRL_verify(crl->get(), X509_get0_pubkey(ca.cert.get())) != 1) {
    ERR_clear_error();
    return absl::StrCat(path, " není seznam odvolaných certifikátů podepsaný autoritou ",
                        kSiteCACert);
  }
  return "";
}

// Signs `crl` anew with the site CA (this update now, the next in kRevocationListDays) and
// replaces the list file with it.
std::string SignAndWrite(const std::string& ca_dir, const SiteCA& ca, X509_CRL* crl) {
  const time_t now = time(nullptr);
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> last(ASN1_TIME_set(nullptr, now));
  // A day has 86400 seconds. If the authority ends sooner than kRevocationListDays from now, the
  // next update is set to its end: with 3 days left, 3 days from now.
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> next(
      ASN1_TIME_set(nullptr, std::min<time_t>(now + kRevocationListDays * 86400, ca.end)));
  bool ok = last != nullptr && next != nullptr && X509_CRL_set_version(crl, X509_CRL_VERSION_2) &&
            X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_CRL_set1_lastUpdate(crl, last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl, next.get()) == 1;
  // Sorting puts the entries in order of serial number and changes the signed content, so it goes
  // before signing.
  ok = ok && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, ca.key.get(), EVP_sha256()) > 0;
  const std::string pem =
      ok ? PemText([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl) == 1; }) : "";
  // The text is empty both when signing failed and when the conversion to PEM did, so one test
  // covers the two.
  if (pem.empty()) {
    return "podepsání seznamu odvolaných certifikátů selhalo: " + mtls::TakeOpenSSLErrorText();
  }
  if (absl::Status s = velmor::WriteFileAtomic(ca_dir + "/" + kSiteCRL, pem, 0644); !s.ok()) {
    return absl::StrCat("nemohu zapsat ", kSiteCRL, ": ", s.message());
  }
  return "";
}

// The serial number that `what` names: a certificate file issued by `ca`, or the number in
// hexadecimal (colons between the bytes allowed).
std::string SerialToRevoke(const std::string& what, const SiteCA& ca, Bignum* serial) {
  struct stat st;
  // An existing path wins over a number: if the working folder has a file named "1234", that file
  // is read as a certificate and the text is not taken as a serial number.
  if (stat(what.c_str(), &st) == 0) {
    const absl::StatusOr<std::string> pem = velmor::ReadFile(what);
    Cert cert = pem.ok() ? ReadPem<Cert>(*pem, PEM_read_bio_X509) : nullptr;
    ERR_clear_error();
    if (cert == nullptr) return absl::StrCat(what, " není certifikát v PEM");
    // X509_verify checks the signature alone, not the dates, so a certificate that has already
    // expired can still be revoked.
    if (X509_verify(cert.get(), X509_get0_pubkey(ca.cert.get())) != 1) {
      ERR_clear_error();
      return absl::StrCat(what, " nevydala tato certifikační autorita");
    }
    serial->reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    return *serial == nullptr ? mtls::TakeOpenSSLErrorText() : "";
  }
  std::string hex;
  bool valid = true;
  // Colons are dropped wherever they stand: "0A:1b:FF" becomes "0A1bFF". After a wrong character
  // the loop goes on, but `valid` stays false.
  for (char c : what) {
    if (c == ':') continue;
    valid = valid && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    hex += c;
  }
  BIGNUM* bn = nullptr;
  // 40 digits are 20 bytes. BN_hex2bn returns how many digits it read, 6 for "0A1bFF", so equality
  // with the length means that the whole text was used. If an earlier condition fails, `bn` is
  // still null and BN_free does nothing.
  if (!valid || hex.empty() || hex.size() > 40 ||
      BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    return absl::StrCat("\"", what,
                        "\" není soubor s certifikátem ani sériové číslo (šestnáctkově, nejvýš "
                        "20 bajtů)");
  }
  serial->reset(bn);
  return "";
}

}  // namespace

// Needs no authority: with a null issuer, BuildCertificate signs with the new key itself. The
// result is server.crt and server.key in `dir`, valid for ten calendar years.
std::string GenerateSelfSigned(const std::string& dir) {
  return MakeKeyAndCertificate(
      [](time_t now) {
        return CertSpec{{{"O", "SelfSigned Co"}, {"CN", "localhost"}},
                        AddYears(now, 10),
                        {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "DNS:*,IP:127.0.0.1"}}};
      },
      nullptr, nullptr, {dir, "server.crt", "server.key", std::nullopt});
}

std::string GenerateSiteCA(const std::string& dir) {
  // Looks ahead of MakeKeyAndCertificate only to give a fuller message about what replacing the
  // authority would cost. Symbolic links are passed over here, and ExistingEntry then stops them
  // with its own text.
  for (const char* name : {kSiteCACert, kSiteCAKey}) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      return absl::StrCat(path,
                          " už existuje: nová certifikační autorita by zneplatnila všechny "
                          "certifikáty vydané tou dosavadní; chcete-li opravdu novou, soubor "
                          "nejdřív smažte");
    }
  }
  return MakeKeyAndCertificate(
      [](time_t now) {
        // pathlen:0 lets the authority sign end certificates but no further authorities under it;
        // the two key usages cover certificates and the revocation list. The subject key
        // identifier is what "keyid:always" copies into every issued certificate, so issuing would
        // fail without it.
        return CertSpec{{{"O", kOrganisation}, {"CN", kSiteCAName}},
                        AddYears(now, kSiteCAYears),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}}};
      },
      nullptr, nullptr, {dir, kSiteCACert, kSiteCAKey, std::nullopt});
}
std::string ClientIdProblem(std::string_view id) {
  // The limits count bytes, not letters: "žž" has two letters but 4 bytes and is long enough.
  // Checking the size first also guarantees that front() and back() have a character to read.
  if (id.size() < 4 || id.size() > 36) return "musí mít 4 až 36 bajtů";
  if (id.front() == ' ' || id.back() == ' ' || id.front() == '\t' || id.back() == '\t') {
    return "nesmí začínat ani končit mezerou";
  }
  // As unsigned values, the bytes of non-ASCII letters are 0x80 and above; as signed ones they
  // would be negative and pass for control characters. Refusing the zero byte matters as well,
  // because BuildCertificate reads the name as a C string.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return "nesmí obsahovat řídicí znaky";
  }
  // The certificate holds it as UTF-8 text.
  ERR_clear_error();
  ASN1_STRING* text = nullptr;
  // The conversion is made only for its check of the UTF-8: it returns a negative number for a
  // malformed sequence, and the copy is thrown away.
  const int ok = ASN1_mbstring_copy(&text, reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING);
  ASN1_STRING_free(text);
  ERR_clear_error();
  if (ok < 0) return "musí to být text v UTF-8";
  return "";
}

// Replaces each byte outside the plain set, so a two-byte letter gives two underscores: "jan žák"
// for a workstation becomes "workstation-jan_____k". A slash is replaced too, which keeps the file
// in its folder. Different IDs can meet in one name, as "a b1" and "a_b1" do; in the same folder
// the second is then refused as existing.
std::string IssuedFileName(Role role, std::string_view id) {
  std::string name = role == Role::kAdministrator ? "administrator-" : "workstation-";
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name;
}

// `*base_name` is set once the ID and the authority have passed their checks, even if creating the
// files fails later; only the returned text tells whether they exist.
std::string IssueCertificate(const std::string& ca_dir, Role role, const std::string& id,
                             const std::string& out_dir, std::string* base_name) {
  if (std::string problem = ClientIdProblem(id); !problem.empty()) {
    return absl::StrCat("neplatné ID klienta \"", id, "\": ", problem);
  }
  SiteCA ca;
  if (std::string error = LoadSiteCA(ca_dir, &ca); !error.empty()) return error;
  *base_name = IssuedFileName(role, id);
  const bool admin = role == Role::kAdministrator;
  return MakeKeyAndCertificate(
      [&](time_t now) {
        // The name carries the ID unchanged; only the file name is simplified. The end is cut to
        // the authority's own: with 200 days left there, the certificate gets 200 days, however
        // many years the role allows.
        return CertSpec{
            {{"O", kOrganisation},
             {"OU", admin ? kAdministratorUnit : kWorkstationUnit},
             {"CN", id}},
            std::min(AddYears(now, admin ? kAdministratorYears : kWorkstationYears), ca.end),
            {{NID_basic_constraints, "critical,CA:FALSE"},
             {NID_key_usage, "critical,digitalSignature"},
             {NID_ext_key_usage, "clientAuth"},
             {NID_authority_key_identifier, "keyid:always"}}};
      },
      ca.cert.get(), ca.key.get(),
      {out_dir, *base_name + ".crt", *base_name + ".key", std::nullopt});
}

std::string ServerNameProblem(std::string_view name) {
  in6_addr addr;
  // inet_pton needs a zero-terminated string, which a string_view does not promise. The IPv6
  // structure is large enough for the 4 bytes of an IPv4 address too, and the address itself is
  // not used.
  const std::string text(name);
  if (inet_pton(AF_INET, text.c_str(), &addr) == 1 ||
      inet_pton(AF_INET6, text.c_str(), &addr) == 1) {
    return "";
  }
  if (name.empty() || name.size() > 253) return "jméno musí mít 1 až 253 znaků";
  // A dot at the end is refused because it leaves an empty last label: "brana.local." splits into
  // "brana", "local" and "".
  for (absl::string_view label : absl::StrSplit(absl::string_view(name.data(), name.size()), '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return "každá část jména mezi tečkami má 1 až 63 znaků a nezačíná ani nekončí '-'";
    }
    for (char c : label) {
      // Wildcards and underscores are refused. So is a comma, which would start another entry in
      // the list that IssueServerCertificate builds from the names.
      if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return "jméno smí obsahovat jen písmena a číslice ASCII, '-' a '.', nebo to je adresa "
               "IPv4 či IPv6";
      }
    }
  }
  return "";
}

// Makes one certificate for all `names`, the first of which is also its common name. The file
// names are fixed, so the old pair has to be removed from `out_dir` before a new one can be issued
// there.
std::string IssueServerCertificate(const std::string& ca_dir, const std::vector<std::string>& names,
                                   const std::string& out_dir,
                                   const std::optional<FileOwner>& owner) {
  if (names.empty()) return "uveďte aspoň jedno jméno nebo adresu brány";
  std::string alt_names;
  for (const std::string& name : names) {
    if (std::string problem = ServerNameProblem(name); !problem.empty()) {
      return absl::StrCat("neplatné jméno brány \"", absl::CHexEscape(name), "\": ", problem);
    }
    in6_addr addr;
    const bool ip = inet_pton(AF_INET, name.c_str(), &addr) == 1 ||
                    inet_pton(AF_INET6, name.c_str(), &addr) == 1;
    absl::StrAppend(&alt_names, alt_names.empty() ? "" : ",", ip ? "IP:" : "DNS:", name);
  }
  SiteCA ca;
  if (std::string error = LoadSiteCA(ca_dir, &ca); !error.empty()) return error;
  // The CertSpec only points to the text of `alt_names`; that is enough because the callback runs
  // and the certificate is built before this call returns.
  return MakeKeyAndCertificate(
      [&](time_t now) {
        return CertSpec{{{"O", kOrganisation}, {"OU", kGatewayUnit}, {"CN", names.front()}},
                        std::min(AddYears(now, kGatewayYears), ca.end),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, alt_names.c_str()},
                         {NID_authority_key_identifier, "keyid:always"}}};
      },
      ca.cert.get(), ca.key.get(), {out_dir, "server.crt", "server.key", owner});
}

// Adds the serial number to the list unless it is there, then signs and writes the list in both
// cases. `*already` tells which it was; revoking twice is no error and adds no second entry, it
// just renews the list's dates.
std::string RevokeCertificate(const std::string& ca_dir, const std::string& what, bool* already) {
  SiteCA ca;
  if (std::string error = LoadSiteCA(ca_dir, &ca); !error.empty()) return error;
  Bignum serial;
  if (std::string error = SerialToRevoke(what, ca, &serial); !error.empty()) return error;
  Crl crl;
  if (std::string error = LoadRevocationList(ca_dir, ca, &crl); !error.empty()) return error;
  std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>> number(
      BN_to_ASN1_INTEGER(serial.get(), nullptr));
  if (number == nullptr) return mtls::TakeOpenSSLErrorText();
  X509_REVOKED* listed = nullptr;
  *already = X509_CRL_get0_by_serial(crl.get(), &listed, number.get()) == 1;
  if (!*already) {
    X509_REVOKED* entry = X509_REVOKED_new();
    std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>> when(
        ASN1_TIME_set(nullptr, time(nullptr)));
    // Adding to the list comes last because on success the list takes over `entry`. Every failure
    // up to and including that step leaves it with this function, which frees it; the serial
    // number and the date are copied into it.
    if (entry == nullptr || when == nullptr ||
        X509_REVOKED_set_serialNumber(entry, number.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry, when.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      X509_REVOKED_free(entry);
      return "odvolání certifikátu selhalo: " + mtls::TakeOpenSSLErrorText();
    }
  }
  return SignAndWrite(ca_dir, ca, crl.get());
}

// Keeps the entries and moves the dates, so it has to run again before the next update passes.
// Where no list exists yet, it creates an empty signed one.
std::string RenewRevocationList(const std::string& ca_dir) {
  SiteCA ca;
  if (std::string error = LoadSiteCA(ca_dir, &ca); !error.empty()) return error;
  Crl crl;
  if (std::string error = LoadRevocationList(ca_dir, ca, &crl); !error.empty()) return error;
  return SignAndWrite(ca_dir, ca, crl.get());
}

}  // namespace selvig
