/*
 * Makes X.509 certificates with OpenSSL and keeps a site CA: a self-signed pair for localhost, the
 * CA itself, client and gateway certificates signed by it, a register of what was issued and a
 * revocation list. The operations return an empty string on success and otherwise the message to
 * show, so steps are chained with early returns. New keys go through MakeKeyAndCertificate, which
 * takes the contents and the registering step as callbacks. Work with the CA's key starts with
 * LoadSiteCA. Register and revocation list are loaded from the CA folder, changed in memory and
 * written back whole; certificate and list are also copied to the public folder.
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
#include <nlohmann/json.hpp>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "mTLS/openssl_util.h"
#include "velmor/files.h"
#include "velmor/openssl.h"
#include "velmor/rfc3339.h"

namespace selvig {
namespace {

using velmor::Asn1StringPtr;
using velmor::BignumPtr;
using velmor::BioPtr;
using velmor::EvpPkeyPtr;
using velmor::X509CrlPtr;
using velmor::X509Ptr;

// The first PEM object that `read` (PEM_read_bio_X509, ...) finds in `pem`, or null.
template <typename Ptr, typename Read>
Ptr ReadPem(std::string_view pem, Read read) {
  // The memory BIO reads straight from `pem` without copying it. That is enough here because the
  // BIO is freed on return, while the parsed object has its own memory.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Ptr(bio == nullptr ? nullptr : read(bio.get(), nullptr, nullptr, nullptr));
}

// Turns a value in OpenSSL's configuration syntax, such as "critical,CA:TRUE,pathlen:0", into an
// extension and appends it to `cert`. The context gives the value its certificates: "hash" is
// computed from the public key of `cert`, "keyid:always" takes the key identifier of `issuer`. The
// public key must therefore be set before this is called.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed here whether or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The same moment `years` calendar years later; 29 February becomes 1 March in a year
// without it, as calendar arithmetic normalises it.
time_t AddYears(time_t t, int years) {
  // UTC in both directions: with local time a change of the clocks between the two dates would
  // shift the result by an hour.
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

// Seconds since 1970 of an ASN.1 time, read as UTC. The null test matters: ASN1_TIME_to_tm takes
// null to mean the current time. Null or an unreadable time gives 0, which LoadSiteCA then treats
// as a CA that has ended.
time_t Seconds(const ASN1_TIME* t) {
  struct tm tm;
  return t != nullptr && ASN1_TIME_to_tm(t, &tm) == 1 ? timegm(&tm) : 0;
}

std::string Rfc3339(time_t t) { return velmor::Time::FromUnix(t, 0, 0).Format(); }

// Upper-case hexadecimal without separators, as the register keeps serial numbers.
std::string SerialHex(const BIGNUM* serial) {
  // BN_bn2hex writes whole bytes, so the value 10 becomes "0A", and the string it allocates has to
  // go back through OPENSSL_free, which accepts null.
  char* hex = BN_bn2hex(serial);
  std::string out = hex == nullptr ? "" : hex;
  OPENSSL_free(hex);
  return out;
}

std::string SerialHex(const X509* cert) {
  BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  return bn == nullptr ? "" : SerialHex(bn.get());
}

// What one certificate says besides its key and serial number.
struct CertSpec {
  // The parts are added in this order, which is their order in the certificate's subject.
  std::vector<std::pair<const char*, std::string>> subject;  // name part, value
  time_t not_after = 0;
  // The values are borrowed pointers: a string built at run time, such as the alternative names in
  // IssueServerCertificate, must live until the certificate is signed.
  std::vector<std::pair<int, const char*>> extensions;  // NID, configuration value
};

// Builds and signs the certificate of `key`: self-signed when `issuer` is null, else signed
// by `issuer` with `issuer_key`.
std::string BuildCertificate(EVP_PKEY* key, const BIGNUM* serial, const CertSpec& spec, time_t now,
                             X509* issuer, EVP_PKEY* issuer_key, X509Ptr* out) {
  X509Ptr cert(X509_new());
  X509_NAME* name = X509_get_subject_name(cert.get());
  // `ok` carries the first failure through the rest of the function: once it is false no later
  // step runs, and the OpenSSL error that explains it is still there for the message at the end.
  bool ok = cert != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  for (const auto& [part, value] : spec.subject) {
    // The length -1 means up to the terminating null; the last two arguments append the part at
    // the end as a component of its own.
    ok = ok && X509_NAME_add_entry_by_txt(name, part, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                          -1, 0) == 1;
  }
  // A self-signed certificate is its own signer. Its issuer name is copied from its own subject,
  // so the subject has to be complete by now.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
       ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), spec.not_after) != nullptr &&
       X509_set_pubkey(cert.get(), key) == 1;
  // Extensions come after the public key, from which the subject key identifier is hashed.
  for (const auto& [nid, value] : spec.extensions) {
    ok = ok && AddExtension(cert.get(), signer, nid, value);
  }
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the length of the signature, not 1, hence the comparison with 0.
  ok = ok && X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) return mtls::TakeOpenSSLErrorText();
  *out = std::move(cert);
  return "";
}

// Why Selvig will not create `path`: it exists (a symbolic link too, even a dangling one,
// whose target Selvig never writes through); empty when nothing is there.
std::string ExistingEntry(const std::string& path) {
  // lstat looks at the entry itself, so a link is seen even when its target is missing. This check
  // serves to give a clear message early; what keeps an existing file from being overwritten is
  // O_EXCL in WriteNewFile.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) {
    return absl::StrCat(path,
                        " is a symbolic link: Selvig never writes through links; remove the "
                        "link and run Selvig again");
  }
  return absl::StrCat(path,
                      " already exists: Selvig never replaces a key or certificate; to make a "
                      "new one, delete the file first");
}

// Writes `data` to the new file `path` with `mode`, given to `owner` when set; never
// through a symbolic link and never over an existing file.
std::string WriteNewFile(const std::string& path, std::string_view data, mode_t mode,
                         const std::optional<FileOwner>& owner) {
  // O_CREAT with O_EXCL makes the kernel refuse whatever entry is already at `path`, in one step
  // with creating it, so nothing can slip in between a check and the opening.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST || err == ELOOP) return ExistingEntry(path);
    return absl::StrCat("open ", path, ": ", std::strerror(err));
  }
  // open() applies the umask to `mode`: with umask 077 a certificate asked for as 0644 would come
  // out as 0600. fchmod sets the exact mode, and both calls act on the open file before any data
  // is in it.
  bool ok =
      fchmod(fd, mode) == 0 && (!owner.has_value() || fchown(fd, owner->uid, owner->gid) == 0);
  // write() may take only a part: of 1000 bytes with 300 written, the next round starts at byte
  // 300. An interrupted call is repeated; another error, or a write of 0 bytes, ends the loop as a
  // failure. Empty data skips the loop and leaves an empty file.
  for (size_t done = 0; ok && done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Kept now because close() may overwrite errno.
  const int err = errno;
  if (close(fd) != 0 || !ok) {
    // A partly written file must go, or the next run would refuse to start because the file
    // already exists.
    unlink(path.c_str());
    return absl::StrCat("write ", path, ": ", std::strerror(ok ? errno : err));
  }
  return "";
}

// Creates `dir` itself (not its parents) with `mode` when missing; a failure shows up when
// writing.
void MakeFolder(const std::string& dir, mode_t mode) {
  // Whatever is already at `dir` is left as it is, mode included; a caller that depends on owner
  // and mode has to check them afterwards, as EnsureCAFolder does.
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) mkdir(dir.c_str(), mode);
}

// The PEM text of what `write` puts into a memory stream; empty when it fails.
std::string PemText(const std::function<bool(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || !write(bio.get())) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The pointer leads into the BIO's own buffer, so the text is copied before the BIO is freed on
  // return.
  return std::string(data, static_cast<size_t>(size));
}

// The messages of the steps of making a key and its certificate. The menu's self-signed
// pair keeps the tool's original Czech texts; the commands speak English.
struct StepTexts {
  // The texts are put directly in front of the error's own text, hence the colon and space at
  // their ends.
  const char* key;
  const char* serial;
  const char* build;
  const char* pem;
  const char* encode_key;
  const char* create;  // followed by the file name
};
// Filled by position, as is kCommandTexts: a field added to StepTexts or moved in it has to be
// changed at the same place in both.
constexpr StepTexts kMenuTexts = {
    "generování privátního klíče selhalo: ",  "generování sériového čísla selhalo: ",
    "vytváření certifikátu selhalo: ",        "zápis certifikátu do PEM selhal: ",
    "serializace privátního klíče selhala: ", "nemohu vytvořit "};
constexpr StepTexts kCommandTexts = {
    "generating the private key failed: ", "drawing the serial number failed: ",
    "building the certificate failed: ",   "writing the certificate as PEM failed: ",
    "encoding the private key failed: ",   "cannot create "};

// Where a new key and its certificate go: `dir`/`crt_name` (0644) and `dir`/`key_name`
// (PKCS #8, 0600), both given to `owner` when set; `dir` itself is made with `dir_mode`
// when missing.
struct Output {
  std::string dir, crt_name, key_name;
  std::optional<FileOwner> owner;
  // The site CA asks for 0700 instead, since its folder holds the CA's key.
  mode_t dir_mode = 0755;
};

// A new key and its certificate, written to `out`. `issuer` null: self-signed. `built`, when
// set, sees the signed certificate before anything is written and may stop it with a
// message (the register takes it in there). Writes nothing when either file is already
// there. Returns the empty text or the message.
std::string MakeKeyAndCertificate(const std::function<CertSpec(time_t now)>& spec, X509* issuer,
                                  EVP_PKEY* issuer_key, const Output& out, const StepTexts& texts,
                                  const std::function<std::string(X509*)>& built = nullptr) {
  const std::string crt_path = out.dir + "/" + out.crt_name;
  const std::string key_path = out.dir + "/" + out.key_name;
  // Both paths are tested before anything is made, so that a run refused for an existing file does
  // not leave an entry in the register for a certificate that was never written.
  for (const std::string& path : {crt_path, key_path}) {
    if (std::string existing = ExistingEntry(path); !existing.empty()) return existing;
  }
  // OpenSSL queues errors per thread; without this an old one from an unrelated call could end up
  // in the messages below.
  ERR_clear_error();
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (key == nullptr) return texts.key + mtls::TakeOpenSSLErrorText();

  BignumPtr serial(BN_new());
  // 128 random bits make a repeated serial number practically impossible without a counter to
  // keep. The top bits may be zero, so the hexadecimal form can have fewer than 32 digits; it
  // stays below the 40 that CertificatesToRevoke accepts.
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return texts.serial + mtls::TakeOpenSSLErrorText();
  }

  X509Ptr cert;
  // One reading of the clock serves both as the start of validity and as the base from which
  // `spec` computes the end, so the period is exactly the one asked for.
  const time_t now = time(nullptr);
  if (std::string err =
          BuildCertificate(key.get(), serial.get(), spec(now), now, issuer, issuer_key, &cert);
      !err.empty()) {
    return texts.build + err;
  }
  // Both PEM texts are completed in memory first, so a failure to encode leaves no file behind.
  const std::string crt_pem =
      PemText([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  if (crt_pem.empty()) return texts.pem + mtls::TakeOpenSSLErrorText();
  const std::string key_pem = PemText([&](BIO* b) {
    // No cipher and no passphrase: the key is stored unencrypted, and the file's mode 0600 is what
    // keeps other users from reading it.
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  if (key_pem.empty()) return texts.encode_key + mtls::TakeOpenSSLErrorText();
  // Runs while nothing is on disk yet: if the register cannot take the certificate in, neither the
  // certificate nor its key is written.
  if (built) {
    if (std::string err = built(cert.get()); !err.empty()) return err;
  }

  MakeFolder(out.dir, out.dir_mode);
  if (std::string err = WriteNewFile(crt_path, crt_pem, 0644, out.owner); !err.empty()) {
    return absl::StrCat(texts.create, out.crt_name, ": ", err);
  }
  if (std::string err = WriteNewFile(key_path, key_pem, 0600, out.owner); !err.empty()) {
    // A certificate without its key is of no use and would make the next run stop at the check for
    // existing files.
    unlink(crt_path.c_str());
    return absl::StrCat(texts.create, out.key_name, ": ", err);
  }
  return "";
}

// The site CA's files are small (a key, a certificate, lists of serial numbers): a larger
// one is refused unread, so that a file planted where Selvig reads cannot make it read
// gigabytes.
constexpr size_t kMaxFileBytes = 16 << 20;

// `path` read without following a link, never blocking on a FIFO, at most kMaxFileBytes.
absl::StatusOr<std::string> ReadSmallFile(const std::string& path, struct stat* info = nullptr) {
  struct stat st;
  absl::StatusOr<int> fd = velmor::OpenRegularFile(path, O_RDONLY, 0, &st);
  if (!fd.ok()) return fd.status();
  std::string data;
  char buf[65536];
  // The size is tested twice. The size reported at opening refuses a large file before the first
  // read; the running count stops one that grows meanwhile or reports too small a size. Exactly
  // 16777216 bytes are still accepted, and at most one buffer of 65536 bytes is read beyond that.
  while (static_cast<size_t>(st.st_size) <= kMaxFileBytes && data.size() <= kMaxFileBytes) {
    const ssize_t n = read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(*fd);
      return velmor::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(*fd);
  if (static_cast<size_t>(st.st_size) > kMaxFileBytes || data.size() > kMaxFileBytes) {
    return absl::FailedPreconditionError(
        absl::StrCat(path, " is larger than 16 MiB, which no file of the site CA is"));
  }
  // Set on success only; a caller must not use it after an error.
  if (info != nullptr) *info = st;
  return data;
}

// Reads `path` for the CA's own use: without following a link, and only when no user but
// root (or the user running Selvig) can have written it or put it there. `*missing` tells
// whether nothing is there at all.
std::string ReadTrusted(const std::string& path, std::string* text, bool* missing = nullptr) {
  struct stat st;
  // Only ENOENT counts as missing. Callers answer "missing" with an empty register or an empty
  // list, which would be wrong for one that exists but cannot be reached, for instance for lack of
  // permission.
  if (missing != nullptr) *missing = lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  absl::StatusOr<std::string> read = ReadSmallFile(path, &st);
  if (!read.ok()) return std::string(read.status().message());
  // By now `st` holds what ReadSmallFile reported for the file it opened, in place of the lstat
  // result above. `*text` is set only after this check has passed.
  if (absl::Status s = velmor::CheckWrittenByUserOrRoot(path, st); !s.ok()) {
    return absl::StrCat(s.message(),
                        ": Selvig uses the site CA only from files that no other "
                        "user can have written");
  }
  *text = std::move(*read);
  return "";
}

// Makes the CA folder when missing and checks that it belongs to root (or the user running
// Selvig) alone.
std::string EnsureCAFolder(const std::string& dir) {
  MakeFolder(dir, 0700);
  struct stat st;
  // MakeFolder reports nothing, so a folder that could not be made is noticed here.
  if (lstat(dir.c_str(), &st) != 0) return absl::StrCat("mkdir ", dir, ": ", std::strerror(errno));
  // Since lstat does not follow links, a symbolic link to a folder is refused here too.
  if (!S_ISDIR(st.st_mode)) return absl::StrCat(dir, " is not a folder");
  // The mask 077 picks out the rights of group and others: 0700 leaves 0 and passes, 0750 leaves
  // 050 and is refused. Mode and owner are tested on folders that already existed as well as on
  // new ones.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & 077) != 0) {
    return absl::StrCat(dir,
                        " must belong to root alone (owner root, mode 0700): it holds the "
                        "site CA's key");
  }
  return "";
}

// Replaces the public copy `name` in the certificate folder (created 0755 when missing).
std::string Publish(const SiteFolders& folders, const char* name, std::string_view data) {
  MakeFolder(folders.public_dir, 0755);
  const std::string path = folders.public_dir + "/" + name;
  // Unlike WriteNewFile this replaces what is there: the public copy of the revocation list
  // changes with each signing.
  if (absl::Status s = velmor::WriteFileAtomic(path, data, 0644); !s.ok()) {
    return absl::StrCat("cannot publish ", name, ": ", s.message());
  }
  return "";
}

// An earlier site's CA in the certificate folder, which Selvig does not use from there.
std::string OldCAMessage(const SiteFolders& folders) {
  return absl::StrCat(
      "the site CA is still in ", folders.public_dir, " (", kSiteCAKey,
      " there), a folder that the gateway's user can change, so Selvig does not use it. Read "
      "the SHA-256 fingerprint of the site CA from a copy that user cannot have changed (on a "
      "workstation: openssl x509 -noout -fingerprint -sha256 -in /etc/velmor/site-ca.crt), "
      "then move the CA to ",
      folders.ca_dir, " with: Selvig move-ca FINGERPRINT");
}

// The key alone is the sign of a CA not yet moved: MoveSiteCA deletes it as its last step, while
// the certificate stays in the public folder for others to read.
bool HasOldCA(const SiteFolders& folders) {
  struct stat st;
  return lstat((folders.public_dir + "/" + kSiteCAKey).c_str(), &st) == 0;
}

// The site CA, read and checked: its certificate and key belong together and it is still
// valid.
struct SiteCA {
  X509Ptr cert;
  EvpPkeyPtr key;
  // The end of validity; certificates and the revocation list are given no later date than this.
  time_t end = 0;
};

// Fills `ca` piece by piece, so its contents count only when the returned text is empty.
// Certificate and key are each read with ReadTrusted, then matched with each other, then the date
// is checked.
std::string LoadSiteCA(const SiteFolders& folders, SiteCA* ca) {
  std::string ca_pem, ca_key_pem;
  bool missing = false;
  if (std::string err = ReadTrusted(folders.ca_dir + "/" + kSiteCACert, &ca_pem, &missing);
      !err.empty()) {
    // Without a certificate in the CA folder but with a key in the old place the answer is to move
    // the CA. Advising a new one would void the certificates already issued.
    if (missing && HasOldCA(folders)) return OldCAMessage(folders);
    return absl::StrCat("cannot load the site CA: ", err,
                        missing ? " (make one with: Selvig site-ca)" : "");
  }
  if (std::string err = ReadTrusted(folders.ca_dir + "/" + kSiteCAKey, &ca_key_pem); !err.empty()) {
    return absl::StrCat("cannot load the site CA's key: ", err);
  }
  ERR_clear_error();
  ca->cert = ReadPem<X509Ptr>(ca_pem, PEM_read_bio_X509);
  ca->key = ReadPem<EvpPkeyPtr>(ca_key_pem, PEM_read_bio_PrivateKey);
  // Reading each file correctly is not enough: a key left over from another CA would make
  // signatures that the certificate does not verify.
  if (ca->cert == nullptr || ca->key == nullptr ||
      X509_check_private_key(ca->cert.get(), ca->key.get()) != 1) {
    return absl::StrCat("cannot load the site CA: ", kSiteCACert, " and ", kSiteCAKey, " in ",
                        folders.ca_dir,
                        " are not a certificate and its key: ", mtls::TakeOpenSSLErrorText());
  }
  ca->end = Seconds(X509_get0_notAfter(ca->cert.get()));
  // The last second counts as ended already, and so does an end date that could not be read, which
  // Seconds gives as 0.
  if (ca->end <= time(nullptr)) {
    return absl::StrCat("the site CA ", folders.ca_dir, "/", kSiteCACert,
                        " has ended: make a new one (Selvig site-ca) and issue the certificates "
                        "again");
  }
  return "";
}

// The text member `key` of a register entry; empty when it has none.
std::string Field(const nlohmann::ordered_json& entry, const char* key) {
  const auto it = entry.find(key);
  // A member of another type, such as a number, counts as absent; get<std::string>() would throw
  // on it.
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// The register of issued certificates; an empty one when there is none yet.
std::string LoadRegister(const SiteFolders& folders, nlohmann::ordered_json* list) {
  const std::string path = folders.ca_dir + "/" + kRegister;
  std::string text;
  bool missing = false;
  if (std::string err = ReadTrusted(path, &text, &missing); !err.empty()) {
    // Only a register that does not exist starts as an empty one. With any other failure going on
    // would let Register replace the existing entries with a list of one.
    if (missing) {
      *list = nlohmann::ordered_json::array();
      return "";
    }
    return absl::StrCat("cannot read the register: ", err);
  }
  *list = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that is not JSON parses to a discarded value, which is no array
  // either, so damaged and wrongly shaped files both stop here.
  if (!list->is_array()) return absl::StrCat(path, " is not a register of certificates");
  return "";
}

// Enters `cert` in the register, which is written whole.
std::string Register(const SiteFolders& folders, X509* cert, Role role, const std::string& name) {
  nlohmann::ordered_json list;
  if (std::string err = LoadRegister(folders, &list); !err.empty()) return err;
  // The pairs become one JSON object that keeps this order. Field looks the members up by these
  // names in CertificatesToRevoke and ListIssued, so they have to change together.
  list.push_back({{"serial", SerialHex(cert)},
                  {"role", RoleName(role)},
                  {"name", name},
                  {"notBefore", Rfc3339(Seconds(X509_get0_notBefore(cert)))},
                  {"notAfter", Rfc3339(Seconds(X509_get0_notAfter(cert)))}});
  const std::string path = folders.ca_dir + "/" + kRegister;
  if (absl::Status s = velmor::WriteFileAtomic(path, list.dump(2) + "\n", 0600); !s.ok()) {
    return absl::StrCat("cannot write the register: ", s.message());
  }
  return "";
}

// The current revocation list of the site CA, checked to be its own; an empty one when
// there is none yet.
std::string LoadRevocationList(const SiteFolders& folders, const SiteCA& ca, X509CrlPtr* crl) {
  const std::string path = folders.ca_dir + "/" + kSiteCRL;
  std::string pem;
  bool missing = false;
  if (std::string err = ReadTrusted(path, &pem, &missing); !err.empty()) {
    if (!missing) return err;
    // Exists in memory only until SignAndWrite signs and stores it.
    crl->reset(X509_CRL_new());
    return *crl == nullptr ? mtls::TakeOpenSSLErrorText() : "";
  }
  *crl = ReadPem<X509CrlPtr>(pem, PEM_read_bio_X509_CRL);
  // The signature is checked with the CA's own public key, so a list of another CA, or one changed
  // after signing, is refused instead of being extended and signed again.
  if (*crl == nullptr || X509_CRL_verify(crl->get(), X509_get0_pubkey(ca.cert.get())) != 1) {
    ERR_clear_error();
    return absl::StrCat(path, " is not a revocation list signed by the site CA ", kSiteCACert);
  }
  return "";
}

// Signs `crl` anew with the site CA (this update now, the next in kRevocationListDays),
// replaces the CA's list with it and publishes it.
std::string SignAndWrite(const SiteFolders& folders, const SiteCA& ca, X509_CRL* crl) {
  const time_t now = time(nullptr);
  Asn1StringPtr last(ASN1_TIME_set(nullptr, now));
  // The next update is not set beyond the CA's end: if the CA ends in 3 days and the period is
  // longer, the list is due in 3 days, for nobody could sign a later one with this CA.
  Asn1StringPtr next(
      ASN1_TIME_set(nullptr, std::min<time_t>(now + kRevocationListDays * 86400, ca.end)));
  bool ok = last != nullptr && next != nullptr && X509_CRL_set_version(crl, X509_CRL_VERSION_2) &&
            X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.cert.get())) == 1 &&
            X509_CRL_set1_lastUpdate(crl, last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl, next.get()) == 1;
  // Sorting by serial number changes the encoded list, so it has to come before signing, as do the
  // dates and the issuer set above.
  ok = ok && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, ca.key.get(), EVP_sha256()) > 0;
  const std::string pem =
      ok ? PemText([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl) == 1; }) : "";
  if (pem.empty()) return "signing the revocation list failed: " + mtls::TakeOpenSSLErrorText();
  // The CA's own copy is written first because LoadRevocationList reads that one. If publishing
  // then fails, the withdrawals are kept, and RenewRevocationList can publish them later.
  if (absl::Status s = velmor::WriteFileAtomic(folders.ca_dir + "/" + kSiteCRL, pem, 0644);
      !s.ok()) {
    return absl::StrCat("cannot write ", kSiteCRL, ": ", s.message());
  }
  return Publish(folders, kSiteCRL, pem);
}

// A certificate to withdraw and how the report names it.
struct ToRevoke {
  BignumPtr serial;
  std::string what;
};

// The certificates that `what` names: a certificate file issued by `ca`, every certificate
// of that name in the register, or the serial number in hexadecimal (colons between the
// bytes allowed).
std::string CertificatesToRevoke(const std::string& what, const SiteFolders& folders,
                                 const SiteCA& ca, std::vector<ToRevoke>* out) {
  struct stat st;
  // The three readings are tried in a fixed order and the first that fits wins: a file, then a
  // name, then a number. So "cafe", a possible name and also valid hexadecimal, means the number
  // only when neither a file nor a register entry is called that.
  if (!what.empty() && stat(what.c_str(), &st) == 0) {
    const absl::StatusOr<std::string> pem = velmor::ReadFile(what);
    X509Ptr cert = pem.ok() ? ReadPem<X509Ptr>(*pem, PEM_read_bio_X509) : nullptr;
    ERR_clear_error();
    if (cert == nullptr) return absl::StrCat(what, " is no PEM certificate");
    // Checks the signature alone, not the dates, so an expired certificate of this CA is still
    // accepted for revoking.
    if (X509_verify(cert.get(), X509_get0_pubkey(ca.cert.get())) != 1) {
      ERR_clear_error();
      return absl::StrCat(what, " was not issued by this site CA");
    }
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
    if (serial == nullptr) return mtls::TakeOpenSSLErrorText();
    out->push_back(
        {std::move(serial), absl::StrCat(what, " (serial ", SerialHex(cert.get()), ")")});
    return "";
  }
  nlohmann::ordered_json list;
  if (std::string err = LoadRegister(folders, &list); !err.empty()) return err;
  // Goes on after a match: a name can have been issued more than once, and each of its
  // certificates is to be withdrawn.
  for (const nlohmann::ordered_json& entry : list) {
    if (!entry.is_object() || Field(entry, "name") != what) continue;
    BIGNUM* bn = nullptr;
    const std::string hex = Field(entry, "serial");
    // BN_hex2bn returns how many digits it took. For "12G4" it takes 2 of 4 characters, and the
    // difference shows that the text is not a number throughout.
    if (hex.empty() || BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
      BN_free(bn);
      return absl::StrCat("the register's entry for ", what, " has no serial number");
    }
    out->push_back({BignumPtr(bn), absl::StrCat(Field(entry, "role"), " ", what, " (serial ", hex,
                                                ", valid until ", Field(entry, "notAfter"), ")")});
  }
  if (!out->empty()) return "";
  std::string hex;
  bool valid = true;
  // Colons are dropped and the rest must be hexadecimal digits: "01:AB:ff" becomes "01ABff".
  for (char c : what) {
    if (c == ':') continue;
    valid = valid && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    hex += c;
  }
  BIGNUM* bn = nullptr;
  // 40 digits are 20 bytes. An empty text, or one of colons only, leaves `hex` empty and is
  // refused.
  if (!valid || hex.empty() || hex.size() > 40 ||
      BN_hex2bn(&bn, hex.c_str()) != static_cast<int>(hex.size())) {
    BN_free(bn);
    return absl::StrCat("\"", absl::CHexEscape(what),
                        "\" is neither a certificate file, nor a name in the register, nor a "
                        "serial number (hexadecimal, at most 20 bytes)");
  }
  // The number need not be in the register, so a certificate whose entry and file are both lost
  // can still be withdrawn.
  out->push_back({BignumPtr(bn), absl::StrCat("serial ", hex)});
  return "";
}

// The SHA-256 fingerprint of `cert` as upper-case hexadecimal without separators.
std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, hence 64 digits. The empty result stands for a failure, and MoveSiteCA
  // tests for it before comparing.
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return absl::AsciiStrToUpper(
      absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(md), len)));
}

}  // namespace

// These words are stored in the register and begin the names of issued files; after a change,
// older entries and files keep the former word.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kWorkstation:
      return "workstation";
    case Role::kAdministrator:
      return "administrator";
    case Role::kHealth:
      return "health";
    case Role::kGateway:
      return "gateway";
  }
  return "";
}

// Passes no issuer, so the certificate is signed with its own new key, and no `built` step, so
// nothing is entered in the register. The site CA is not involved.
std::string GenerateSelfSigned(const std::string& dir) {
  return MakeKeyAndCertificate(
      [](time_t now) {
        return CertSpec{{{"O", "SelfSigned Co"}, {"CN", "localhost"}},
                        AddYears(now, 10),
                        {{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, "DNS:*,IP:127.0.0.1"}}};
      },
      nullptr, nullptr, {dir, "server.crt", "server.key", std::nullopt}, kMenuTexts);
}

std::string GenerateSiteCA(const SiteFolders& folders) {
  // While the earlier CA waits to be moved, a second one would leave its certificates without a CA
  // that is in use.
  if (HasOldCA(folders)) return OldCAMessage(folders);
  for (const char* name : {kSiteCACert, kSiteCAKey}) {
    const std::string path = folders.ca_dir + "/" + name;
    struct stat st;
    // A symbolic link is let through here on purpose: MakeKeyAndCertificate refuses it with the
    // message that fits a link.
    if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      return absl::StrCat(path,
                          " already exists: a new site CA would void every certificate issued "
                          "by the present one; to make a new one all the same, delete the file "
                          "first");
    }
  }
  // Has to come before the key is made: an existing folder that others can enter is refused before
  // the CA's key could land in it.
  if (std::string err = EnsureCAFolder(folders.ca_dir); !err.empty()) return err;
  std::string published;
  const std::string made = MakeKeyAndCertificate(
      [](time_t now) {
        // "pathlen:0" lets this CA sign end certificates but no further CAs, and the usages allow
        // it to sign certificates and revocation lists only. The subject key identifier is needed
        // because issued certificates refer to it with "keyid:always".
        return CertSpec{{{"O", kOrganisation}, {"CN", kSiteCAName}},
                        AddYears(now, kSiteCAYears),
                        {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}}};
      },
      nullptr, nullptr, {folders.ca_dir, kSiteCACert, kSiteCAKey, std::nullopt, 0700},
      kCommandTexts,
      [&](X509* cert) {
        // MakeKeyAndCertificate does not hand the certificate back, so its PEM text is caught here
        // for publishing once both files are written.
        published = PemText([&](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
        return std::string();
      });
  if (!made.empty()) return made;
  return Publish(folders, kSiteCACert, published);
}

// Takes over a CA from the public folder in a fixed order: read, check the certificate against
// `fingerprint`, check key and revocation list against the certificate, copy, and delete the old
// key last. Until the checks are done nothing is written, which is why their messages can say that
// nothing was moved.
std::string MoveSiteCA(const SiteFolders& folders, const std::string& fingerprint) {
  struct stat st;
  if (lstat((folders.ca_dir + "/" + kSiteCACert).c_str(), &st) == 0) {
    return absl::StrCat(folders.ca_dir, "/", kSiteCACert,
                        " already exists: the site CA has been moved already");
  }
  const std::string old_cert = folders.public_dir + "/" + kSiteCACert;
  const std::string old_key = folders.public_dir + "/" + kSiteCAKey;
  // ReadTrusted would refuse these files, since another user can change the folder. The text read
  // here is the same text that is checked and later written, so a change to the files in between
  // has no effect.
  const absl::StatusOr<std::string> cert_pem = ReadSmallFile(old_cert);
  if (!cert_pem.ok()) return std::string(cert_pem.status().message());
  const absl::StatusOr<std::string> key_pem = ReadSmallFile(old_key);
  if (!key_pem.ok()) return std::string(key_pem.status().message());
  X509Ptr cert = ReadPem<X509Ptr>(*cert_pem, PEM_read_bio_X509);
  EvpPkeyPtr key = ReadPem<EvpPkeyPtr>(*key_pem, PEM_read_bio_PrivateKey);
  ERR_clear_error();
  if (cert == nullptr || X509_check_ca(cert.get()) == 0) {
    return absl::StrCat(old_cert, " is no CA certificate");
  }
  std::string wanted;
  // Brings the given text into the form Fingerprint returns: "ab:cd" becomes "ABCD".
  for (char c : fingerprint) {
    if (c != ':') wanted += absl::ascii_toupper(static_cast<unsigned char>(c));
  }
  const std::string actual = Fingerprint(cert.get());
  // Without the test for an empty result, a failed digest would match an empty fingerprint.
  if (actual.empty() || wanted != actual) {
    return absl::StrCat("the SHA-256 fingerprint of ", old_cert,
                        " is not the one given: it is not the site CA the workstations know "
                        "(someone may have put another one there); nothing was moved");
  }
  // The fingerprint covers the certificate only; the key is tied to it by this comparison.
  if (key == nullptr || X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return absl::StrCat(old_key, " is not the key of ", old_cert, "; nothing was moved");
  }
  // The earlier list keeps its withdrawals; one the CA did not sign is not taken over.
  std::string crl_pem;
  const std::string old_crl = folders.public_dir + "/" + kSiteCRL;
  if (lstat(old_crl.c_str(), &st) == 0) {
    const absl::StatusOr<std::string> pem = ReadSmallFile(old_crl);
    X509CrlPtr crl = pem.ok() ? ReadPem<X509CrlPtr>(*pem, PEM_read_bio_X509_CRL) : nullptr;
    if (crl == nullptr || X509_CRL_verify(crl.get(), X509_get0_pubkey(cert.get())) != 1) {
      ERR_clear_error();
      return absl::StrCat(old_crl,
                          " is not a revocation list signed by this CA: put the site's last list "
                          "there (or delete it and revoke again), then move the CA; nothing was "
                          "moved");
    }
    // Stays empty when there is no old list, and then none is written below.
    crl_pem = *pem;
  }
  if (std::string err = EnsureCAFolder(folders.ca_dir); !err.empty()) return err;
  if (std::string err =
          WriteNewFile(folders.ca_dir + "/" + kSiteCAKey, *key_pem, 0600, std::nullopt);
      !err.empty()) {
    return err;
  }
  if (std::string err =
          WriteNewFile(folders.ca_dir + "/" + kSiteCACert, *cert_pem, 0644, std::nullopt);
      !err.empty()) {
    // The key just written is removed, or a second try would be refused because it already exists.
    unlink((folders.ca_dir + "/" + kSiteCAKey).c_str());
    return err;
  }
  if (!crl_pem.empty()) {
    if (absl::Status s = velmor::WriteFileAtomic(folders.ca_dir + "/" + kSiteCRL, crl_pem, 0644);
        !s.ok()) {
      return absl::StrCat("cannot write ", kSiteCRL, ": ", s.message());
    }
  }
  // Comes last so that the key exists in at least one place throughout. From here on HasOldCA no
  // longer finds a CA in the public folder.
  if (unlink(old_key.c_str()) != 0) {
    return absl::StrCat("the site CA was copied to ", folders.ca_dir, ", but ", old_key,
                        " could not be deleted: ", std::strerror(errno), "; delete it by hand");
  }
  return "";
}

std::string ClientIdProblem(std::string_view id) {
  // Bytes, not characters: "Jiř" has 3 characters but 4 bytes in UTF-8 and passes. The test also
  // makes front() and back() below valid, which they are not for an empty text.
  if (id.size() < 4 || id.size() > 36) return "must have 4 to 36 bytes";
  if (id.front() == ' ' || id.back() == ' ' || id.front() == '\t' || id.back() == '\t') {
    return "must not begin or end with a blank";
  }
  // The bytes are taken as unsigned, for with a signed char the bytes of non-ASCII letters would
  // be negative and count as control characters.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return "must not hold control characters";
  }
  // The certificate holds it as UTF-8 text.
  ERR_clear_error();
  ASN1_STRING* text = nullptr;
  // A trial conversion whose result is thrown away: it fails with a negative value when the bytes
  // are not valid UTF-8. The queue is cleared afterwards so that this failure does not turn up in
  // a later message.
  const int ok = ASN1_mbstring_copy(&text, reinterpret_cast<const unsigned char*>(id.data()),
                                    static_cast<int>(id.size()), MBSTRING_UTF8, B_ASN1_UTF8STRING);
  ASN1_STRING_free(text);
  ERR_clear_error();
  if (ok < 0) return "must be UTF-8 text";
  return "";
}

// Replaces each byte outside the plain set with '_', so "Front desk" for a workstation gives
// "workstation-Front_desk" and a two-byte letter gives "__". A slash is replaced too, which keeps
// the file in its folder. Different names can meet in one file name, as "desk 1" and "desk/1" do;
// the second is then refused because the file exists.
std::string IssuedFileName(Role role, std::string_view id) {
  std::string name = absl::StrCat(RoleName(role), "-");
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    name += plain ? c : '_';
  }
  return name;
}

// Issues a client certificate: checks the name and the days, loads the CA, then lets
// MakeKeyAndCertificate build, register and write it. `*base_name` is set once the CA is loaded,
// so it can be set even when a later step fails.
std::string IssueCertificate(const SiteFolders& folders, Role role, const std::string& id,
                             const std::string& out_dir, std::optional<int> days,
                             std::string* base_name) {
  if (std::string problem = ClientIdProblem(id); !problem.empty()) {
    return absl::StrCat("invalid ", RoleName(role), " name \"", absl::CHexEscape(id),
                        "\": ", problem);
  }
  if (days.has_value() && (*days < 1 || *days > 3650)) return "--days must be 1 to 3650";
  SiteCA ca;
  if (std::string error = LoadSiteCA(folders, &ca); !error.empty()) return error;
  *base_name = IssuedFileName(role, id);
  // The role goes into the certificate as its organisational unit. Roles other than administrator
  // and health get the workstation values; gateways have IssueServerCertificate.
  const char* unit = role == Role::kAdministrator ? kAdministratorUnit
                     : role == Role::kHealth      ? kHealthUnit
                                                  : kWorkstationUnit;
  const int years = role == Role::kAdministrator ? kAdministratorYears
                    : role == Role::kHealth      ? kHealthYears
                                                 : kWorkstationYears;
  return MakeKeyAndCertificate(
      [&](time_t now) {
        // A given number of days replaces the role's years: 30 days are 30 * 86400 = 2592000
        // seconds from now.
        const time_t end =
            days.has_value() ? now + static_cast<time_t>(*days) * 86400 : AddYears(now, years);
        return CertSpec{{{"O", kOrganisation}, {"OU", unit}, {"CN", id}},
                        std::min(end, ca.end),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "clientAuth"},
                         {NID_authority_key_identifier, "keyid:always"}}};
      },
      ca.cert.get(), ca.key.get(),
      {out_dir, *base_name + ".crt", *base_name + ".key", std::nullopt}, kCommandTexts,
      [&](X509* cert) { return Register(folders, cert, role, id); });
}

std::string ServerNameProblem(std::string_view name) {
  in6_addr addr;
  const std::string text(name);
  // Addresses are tried first because the colons of IPv6 would fail the rules for names. in6_addr
  // has room for both kinds, and only the result of the parsing is used.
  if (inet_pton(AF_INET, text.c_str(), &addr) == 1 ||
      inet_pton(AF_INET6, text.c_str(), &addr) == 1) {
    return "";
  }
  if (name.empty() || name.size() > 253) return "a name has 1 to 253 characters";
  // Empty parts are kept by the split, so "gw..local" and a trailing dot are refused.
  for (absl::string_view label : absl::StrSplit(absl::string_view(name.data(), name.size()), '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return "each part of the name between dots has 1 to 63 characters and neither begins nor "
             "ends with '-'";
    }
    for (char c : label) {
      // Also keeps ',' and ':' out of names, which IssueServerCertificate joins into a value where
      // these characters separate entries and their types.
      if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') {
        return "a name holds only ASCII letters and digits, '-' and '.', or is an IPv4 or IPv6 "
               "address";
      }
    }
  }
  return "";
}

std::string IssueServerCertificate(const SiteFolders& folders,
                                   const std::vector<std::string>& names,
                                   const std::string& out_dir,
                                   const std::optional<FileOwner>& owner) {
  if (names.empty()) return "give at least one name or address of the gateway";
  std::string alt_names;
  for (const std::string& name : names) {
    if (std::string problem = ServerNameProblem(name); !problem.empty()) {
      return absl::StrCat("invalid gateway name \"", absl::CHexEscape(name), "\": ", problem);
    }
    in6_addr addr;
    const bool ip = inet_pton(AF_INET, name.c_str(), &addr) == 1 ||
                    inet_pton(AF_INET6, name.c_str(), &addr) == 1;
    absl::StrAppend(&alt_names, alt_names.empty() ? "" : ",", ip ? "IP:" : "DNS:", name);
  }
  SiteCA ca;
  if (std::string error = LoadSiteCA(folders, &ca); !error.empty()) return error;
  return MakeKeyAndCertificate(
      [&](time_t now) {
        // The first name also becomes the common name and the name in the register, so it is the
        // one by which RevokeCertificate finds this certificate.
        return CertSpec{{{"O", kOrganisation}, {"OU", kGatewayUnit}, {"CN", names.front()}},
                        std::min(AddYears(now, kGatewayYears), ca.end),
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_key_usage, "critical,digitalSignature"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, alt_names.c_str()},
                         {NID_authority_key_identifier, "keyid:always"}}};
      },
      ca.cert.get(), ca.key.get(), {out_dir, "server.crt", "server.key", owner}, kCommandTexts,
      [&](X509* cert) { return Register(folders, cert, Role::kGateway, names.front()); });
}

// Enters the certificates that `what` names in the revocation list in memory and writes it once at
// the end. An error on the way leaves the stored list as it was, though `report` may already hold
// lines for the targets before it.
std::string RevokeCertificate(const SiteFolders& folders, const std::string& what,
                              std::vector<std::string>* report) {
  SiteCA ca;
  if (std::string error = LoadSiteCA(folders, &ca); !error.empty()) return error;
  std::vector<ToRevoke> targets;
  if (std::string error = CertificatesToRevoke(what, folders, ca, &targets); !error.empty()) {
    return error;
  }
  X509CrlPtr crl;
  if (std::string error = LoadRevocationList(folders, ca, &crl); !error.empty()) return error;
  for (const ToRevoke& target : targets) {
    Asn1StringPtr number(BN_to_ASN1_INTEGER(target.serial.get(), nullptr));
    if (number == nullptr) return mtls::TakeOpenSSLErrorText();
    X509_REVOKED* listed = nullptr;
    // Keeps a serial number from being listed twice, also when two targets carry the same one.
    // `listed` belongs to the list and is not freed.
    if (X509_CRL_get0_by_serial(crl.get(), &listed, number.get()) == 1) {
      report->push_back(absl::StrCat(target.what, " was already revoked"));
      continue;
    }
    X509_REVOKED* entry = X509_REVOKED_new();
    Asn1StringPtr when(ASN1_TIME_set(nullptr, time(nullptr)));
    if (entry == nullptr || when == nullptr ||
        X509_REVOKED_set_serialNumber(entry, number.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry, when.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry) != 1) {
      // X509_CRL_add0_revoked takes over `entry` when it succeeds, so it is freed only on the way
      // out after a failure.
      X509_REVOKED_free(entry);
      return "revoking the certificate failed: " + mtls::TakeOpenSSLErrorText();
    }
    report->push_back(absl::StrCat("Revoked ", target.what));
  }
  // Runs even when every target was already revoked; the list then gets new dates and is published
  // again.
  return SignAndWrite(folders, ca, crl.get());
}

// Signs the present list again with new dates and the same entries, to be done before its next
// update is due. Where there is no list yet, this creates and publishes an empty one.
std::string RenewRevocationList(const SiteFolders& folders) {
  SiteCA ca;
  if (std::string error = LoadSiteCA(folders, &ca); !error.empty()) return error;
  X509CrlPtr crl;
  if (std::string error = LoadRevocationList(folders, ca, &crl); !error.empty()) return error;
  return SignAndWrite(folders, ca, crl.get());
}

// Appends one line per register entry to `*listing`. The register itself does not record
// withdrawals, so each serial number is looked up in the revocation list, whose signature can be
// checked only with the CA loaded first.
std::string ListIssued(const SiteFolders& folders, std::string* listing) {
  SiteCA ca;
  if (std::string error = LoadSiteCA(folders, &ca); !error.empty()) return error;
  X509CrlPtr crl;
  if (std::string error = LoadRevocationList(folders, ca, &crl); !error.empty()) return error;
  nlohmann::ordered_json list;
  if (std::string error = LoadRegister(folders, &list); !error.empty()) return error;
  for (const nlohmann::ordered_json& entry : list) {
    if (!entry.is_object()) continue;
    const std::string hex = Field(entry, "serial");
    BIGNUM* bn = nullptr;
    bool revoked = false;
    if (!hex.empty() && BN_hex2bn(&bn, hex.c_str()) == static_cast<int>(hex.size())) {
      Asn1StringPtr number(BN_to_ASN1_INTEGER(bn, nullptr));
      X509_REVOKED* listed = nullptr;
      revoked = number != nullptr && X509_CRL_get0_by_serial(crl.get(), &listed, number.get()) == 1;
    }
    // BN_hex2bn can have allocated the number even when it did not take all digits, so it is freed
    // on both paths; null is accepted.
    BN_free(bn);
    absl::StrAppend(listing, hex, " ", Field(entry, "role"), " ",
                    absl::CHexEscape(Field(entry, "name")), " ", Field(entry, "notBefore"), " ",
                    Field(entry, "notAfter"), revoked ? " revoked" : "", "\n");
  }
  return "";
}

}  // namespace selvig
