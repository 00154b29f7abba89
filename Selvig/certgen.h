// The certificates that Selvig makes: the self-signed certificate and key with which the
// gateway serves gRPC over TLS, and the site certificate authority with the workstation,
// administrator, health and gateway certificates issued from it, by which the gateway and
// the desktops know each other.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvig {

// Every key and certificate Selvig writes is new: it is never written through a symbolic
// link (not even a dangling one) nor over an existing file; Selvig then refuses with a
// message naming it. Keys are readable by their owner only (0600), certificates by everyone
// (0644).

// The user and group that new files are given to (Selvig run as root for another user).
struct FileOwner {
  uid_t uid;
  gid_t gid;
};

// Generates a new P-256 key and a self-signed certificate for it and writes them as
// `<dir>/server.crt` and `<dir>/server.key` (PKCS #8, readable by the owner only),
// creating `dir` itself (not its parents) when missing. Returns the empty text on success,
// else the message for the person at the console.
std::string GenerateSelfSigned(const std::string& dir);

// Where the site CA lives. Its key, its certificate, its revocation list and the register
// of what it issued stay in the CA folder, which belongs to root alone (0700) and which
// Selvig reads without following links, refusing files that another user could have
// written. The gateway never reads that folder: Selvig publishes the CA's certificate and
// its revocation list (both public) into the certificate folder, where the gateway's
// clientCAFile and clientCRLFile name them; Selvig only ever replaces those copies, never
// reads them back.
struct SiteFolders {
  std::string ca_dir;      // $ProgramData/Velmor/site-ca
  std::string public_dir;  // $ProgramData/Velmor/certs
};

inline constexpr char kSiteCAFolder[] = "site-ca";
inline constexpr char kSiteCACert[] = "site-ca.crt";
inline constexpr char kSiteCAKey[] = "site-ca.key";
// The site CA's list of withdrawn certificates (PEM, 0644).
inline constexpr char kSiteCRL[] = "site-ca.crl";
// The register of every certificate the CA issued (JSON, 0600, in the CA folder).
inline constexpr char kRegister[] = "issued.json";
inline constexpr char kOrganisation[] = "Velmor";
inline constexpr char kSiteCAName[] = "Velmor site CA";
// The organisational unit that says what a certificate is for; the gateway reads it.
inline constexpr char kWorkstationUnit[] = "Workstation";
inline constexpr char kAdministratorUnit[] = "Administrator";
inline constexpr char kHealthUnit[] = "Health";
inline constexpr char kGatewayUnit[] = "Gateway";
// Validity in calendar years; an issued certificate never outlives its CA.
inline constexpr int kSiteCAYears = 10;
inline constexpr int kWorkstationYears = 3;
inline constexpr int kAdministratorYears = 1;
inline constexpr int kHealthYears = 2;
inline constexpr int kGatewayYears = 3;
// A revocation list is valid this many days after it was signed (never past the CA's end);
// the gateway refuses every call once it has expired, so it is signed again well before
// (the packaged timer velmor-crl.timer does so every day).
inline constexpr int kRevocationListDays = 30;

// Makes the site CA (P-256, self-signed, CA for end certificates only) in the CA folder
// (created 0700 when missing) and publishes its certificate. Refuses to replace an
// existing CA, and refuses while an earlier CA is still in the certificate folder (see
// MoveSiteCA): either would void every certificate issued from it.
std::string GenerateSiteCA(const SiteFolders& folders);

// An existing site keeps its CA in the certificate folder, which the gateway's user may
// change: there anyone running as that user could have put a key of their choice beside a
// certificate of their choice. Moves that CA into the CA folder only when its certificate
// has the SHA-256 fingerprint `fingerprint` (hexadecimal, colons allowed, as
// `openssl x509 -noout -fingerprint -sha256` prints it, read from a copy the gateway's user
// could not change, for example a workstation's) and its key belongs to it. The earlier
// revocation list moves too when the CA signed it. The old key is deleted.
std::string MoveSiteCA(const SiteFolders& folders, const std::string& fingerprint);

enum class Role { kWorkstation, kAdministrator, kHealth, kGateway };

// "workstation", "administrator", "health", "gateway".
const char* RoleName(Role role);

// Why `id` cannot be a client id as the desktop application sends it (4 to 36 bytes of
// UTF-8 text without control characters or surrounding blanks); empty when it can.
std::string ClientIdProblem(std::string_view id);

// "workstation-ID", "administrator-ID" or "health-ID", with every character other than
// letters, digits, '-', '_' and '.' replaced by '_'.
std::string IssuedFileName(Role role, std::string_view id);

// Issues a client certificate from the site CA: subject O=Velmor, OU=role, CN=`id` (the
// client id it acts as; for an administrator also the name listed in the gateway's
// administrators; for a health certificate the host whose checks use it), client
// authentication only, valid the role's years or `days` when given (never past the CA).
// Enters it in the register, then writes `<out_dir>/<base>.crt` and `<out_dir>/<base>.key`
// (0600), `base` = IssuedFileName, which is handed back in `*base_name`.
std::string IssueCertificate(const SiteFolders& folders, Role role, const std::string& id,
                             const std::string& out_dir, std::optional<int> days,
                             std::string* base_name);

// Why `name` cannot be a name of the gateway in its certificate: an IPv4 or IPv6 address,
// or a host name of ASCII letters, digits and '-' in dot-separated labels; empty when it
// can.
std::string ServerNameProblem(std::string_view name);

// Issues the gateway's server certificate from the site CA: subject O=Velmor, OU=Gateway,
// CN=the first name; every name as a subject alternative name (DNS or IP), server
// authentication only. Enters it in the register, then writes `<out_dir>/server.crt` and
// `<out_dir>/server.key` (0600), given to `owner` when set.
std::string IssueServerCertificate(const SiteFolders& folders,
                                   const std::vector<std::string>& names,
                                   const std::string& out_dir,
                                   const std::optional<FileOwner>& owner);

// Adds certificates to the site CA's revocation list and signs it anew; the list is
// replaced whole, never written through. `what` is, in this order of trial: a certificate
// file that the CA issued, a name in the register (every certificate issued under that
// name, of any role), or a serial number in hexadecimal. `*report` receives one line per
// certificate: what it is and whether it was listed before.
std::string RevokeCertificate(const SiteFolders& folders, const std::string& what,
                              std::vector<std::string>* report);

// Signs the site CA's revocation list anew (an empty one when there is none yet), so that
// it is valid another kRevocationListDays, and publishes it.
std::string RenewRevocationList(const SiteFolders& folders);

// The register, one line per certificate: serial, role, name, validity, and "revoked" for
// those the current list withdraws.
std::string ListIssued(const SiteFolders& folders, std::string* listing);

}  // namespace selvig
