// The certificates that Selvig makes: the self-signed certificate and key with which the
// gateway serves gRPC over TLS, and the site certificate authority with the workstation
// and administrator certificates issued from it, by which the gateway knows its callers.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selvig {

// Every file Selvig writes is new: it is never written through a symbolic link (not even a
// dangling one) nor over an existing file; Selvig then refuses with a message naming it.
// Keys are readable by their owner only (0600), certificates by everyone (0644).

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

// The site CA's files in the certificate folder, and what the certificates say.
inline constexpr char kSiteCACert[] = "site-ca.crt";
inline constexpr char kSiteCAKey[] = "site-ca.key";
inline constexpr char kOrganisation[] = "Velmor";
inline constexpr char kSiteCAName[] = "Velmor site CA";
// The organisational unit that says what a certificate is for; the gateway reads it.
inline constexpr char kWorkstationUnit[] = "Workstation";
inline constexpr char kAdministratorUnit[] = "Administrator";
inline constexpr char kGatewayUnit[] = "Gateway";
// The site CA's list of withdrawn certificates, beside its certificate (PEM, 0644).
inline constexpr char kSiteCRL[] = "site-ca.crl";
// Validity in calendar years; an issued certificate never outlives its CA.
inline constexpr int kSiteCAYears = 10;
inline constexpr int kWorkstationYears = 3;
inline constexpr int kAdministratorYears = 1;
inline constexpr int kGatewayYears = 3;
// A revocation list is valid this many days after it was signed (never past the CA's end);
// the gateway refuses every call once it has expired, so it is signed again before that.
inline constexpr int kRevocationListDays = 30;

// Makes the site CA (P-256, self-signed, CA for end certificates only) as
// `<dir>/site-ca.crt` and `<dir>/site-ca.key` (0600), creating `dir` itself when missing.
// Refuses to replace an existing CA: that would void every certificate issued from it.
std::string GenerateSiteCA(const std::string& dir);

enum class Role { kWorkstation, kAdministrator };

// Why `id` cannot be a client id as the desktop application sends it (4 to 36 bytes of
// UTF-8 text without control characters or surrounding blanks); empty when it can.
std::string ClientIdProblem(std::string_view id);

// "workstation-ID" or "administrator-ID", with every character other than letters,
// digits, '-', '_' and '.' replaced by '_'.
std::string IssuedFileName(Role role, std::string_view id);

// Issues a client certificate from the site CA in `ca_dir`: subject O=Velmor, OU=role,
// CN=`id` (the client id it acts as; for an administrator also the name listed in the
// gateway's administrators), client authentication only. Writes
// `<out_dir>/<base>.crt` and `<out_dir>/<base>.key` (0600), `base` = IssuedFileName, which
// is handed back in `*base_name`.
std::string IssueCertificate(const std::string& ca_dir, Role role, const std::string& id,
                             const std::string& out_dir, std::string* base_name);

// Why `name` cannot be a name of the gateway in its certificate: an IPv4 or IPv6 address,
// or a host name of ASCII letters, digits and '-' in dot-separated labels; empty when it
// can.
std::string ServerNameProblem(std::string_view name);

// Issues the gateway's server certificate from the site CA in `ca_dir`: subject O=Velmor,
// OU=Gateway, CN=the first name; every name as a subject alternative name (DNS or IP),
// server authentication only. Writes `<out_dir>/server.crt` and `<out_dir>/server.key`
// (0600), given to `owner` when set.
std::string IssueServerCertificate(const std::string& ca_dir, const std::vector<std::string>& names,
                                   const std::string& out_dir,
                                   const std::optional<FileOwner>& owner);

// Adds a certificate to the site CA's revocation list `<ca_dir>/site-ca.crl` and signs the
// list anew. `what` is a certificate file that the CA issued, or its serial number in
// hexadecimal. `*already` tells whether it was listed before (the list is signed anew all
// the same). The list file is replaced whole, never written through.
std::string RevokeCertificate(const std::string& ca_dir, const std::string& what, bool* already);

// Signs the site CA's revocation list anew (an empty one when there is none yet), so that
// it is valid another kRevocationListDays.
std::string RenewRevocationList(const std::string& ca_dir);

}  // namespace selvig
