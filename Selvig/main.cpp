// Selvig: makes the self-signed certificate and key with which the gateway serves TLS,
// and the site CA with the certificates by which the gateway and the desktops know each
// other.
#include <pwd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Selvig/certgen.h"
#include "absl/strings/numbers.h"
#include "velmor/datadir.h"
#include "version/console_options.h"

namespace {

// Handed to velmor::AnswerConsoleOptions by main. The validity years, the 30 days of a revocation
// list and the 4 to 36 bytes of a client id stand here as plain text, not taken from the constants
// in certgen.h, so a change there has to be repeated here by hand.
constexpr char kUsage[] =
    "Usage: Selvig [--help] [--version]\n"
    "       Selvig site-ca\n"
    "       Selvig move-ca FINGERPRINT\n"
    "       Selvig workstation [--days N] CLIENT_ID [FOLDER]\n"
    "       Selvig administrator [--days N] NAME [FOLDER]\n"
    "       Selvig health [--days N] NAME [FOLDER]\n"
    "       Selvig server [--owner USER] NAME...\n"
    "       Selvig revoke CERTIFICATE_FILE|NAME|SERIAL\n"
    "       Selvig crl\n"
    "       Selvig list\n"
    "\n"
    "Without arguments: writes the self-signed certificate and key with which the gateway\n"
    "Corvane-eDoklady-CZ serves gRPC over TLS: server.crt and server.key in\n"
    "$ProgramData/Velmor/certs (/var/lib/Velmor/certs when ProgramData is not set). Asks\n"
    "which action to run.\n"
    "\n"
    "The site CA lives in $ProgramData/Velmor/site-ca (owner root, mode 0700): its key, its\n"
    "certificate, its revocation list and the register of every certificate it issued\n"
    "(issued.json). Selvig reads them without following links and refuses files that\n"
    "another user could have written. It publishes the CA's certificate and revocation list\n"
    "as site-ca.crt and site-ca.crl in the certs folder, for the gateway's clientCAFile and\n"
    "clientCRLFile, and never reads those copies back.\n"
    "\n"
    "Workstation certificates (the gateway then takes calls only from them; see the README):\n"
    "  site-ca      makes the site certificate authority, valid 10 years. Refuses to replace\n"
    "               an existing one, since that would void every certificate issued from it.\n"
    "  move-ca      moves the site CA of an earlier installation out of the certs folder\n"
    "               (which the gateway's user can change) into the CA folder, only when its\n"
    "               certificate has the SHA-256 FINGERPRINT given (read it from a copy that\n"
    "               user cannot have changed, e.g. on a workstation: openssl x509 -noout\n"
    "               -fingerprint -sha256 -in /etc/velmor/site-ca.crt) and its key belongs\n"
    "               to it. The old key is deleted.\n"
    "  workstation  issues the certificate of one desktop application from the site CA:\n"
    "               workstation-CLIENT_ID.crt and .key (mode 0600) in FOLDER (default: the\n"
    "               current folder), valid 3 years. CLIENT_ID is the id that Mirvex sends:\n"
    "               the text of its id.txt, else the machine GUID (from /etc/machine-id,\n"
    "               written 8-4-4-4-12); 4 to 36 bytes. The certificate names it as its\n"
    "               common name (subject O=Velmor, OU=Workstation, CN=CLIENT_ID), and the\n"
    "               gateway lets it act only as that client.\n"
    "  administrator\n"
    "               issues an administrator certificate (OU=Administrator, CN=NAME):\n"
    "               administrator-NAME.crt and .key (mode 0600), valid 1 year. It may list\n"
    "               and delete clients, choose the eDoklady certificate and administer\n"
    "               counters once NAME is listed in the gateway's administrators; it also\n"
    "               acts as the client NAME, so a desktop application whose client id is\n"
    "               NAME can use it. Same rules for NAME as for CLIENT_ID.\n"
    "  health       issues a health certificate (OU=Health, CN=NAME, e.g. the host whose\n"
    "               checks use it): health-NAME.crt and .key (mode 0600), valid 2 years. It\n"
    "               may call the gateway's health service and nothing else (Corvane-eDoklady-CZ\n"
    "               -health -health-cert ... -health-key ..., keepalived's check).\n"
    "  --days N     a validity of N days (1 to 3650) instead of the role's, for example so\n"
    "               that the health certificates of two hosts do not end on the same day.\n"
    "Characters other than letters, digits, '-', '_' and '.' become '_' in file names.\n"
    "\n"
    "The gateway's own identity, which the desktop applications verify (TLS mode strict):\n"
    "  server       issues the gateway's certificate from the site CA: server.crt and\n"
    "               server.key (mode 0600) in the certs folder, where the gateway reads them,\n"
    "               valid 3 years. Each NAME is a host name or an IPv4/IPv6 address by which\n"
    "               the desktop applications reach the gateway (subject alternative names;\n"
    "               the first is also the common name). --owner USER gives both files to\n"
    "               USER and its group (run as root, e.g. --owner corvane), so that the\n"
    "               gateway running as USER can read its key.\n"
    "\n"
    "Withdrawing certificates:\n"
    "  revoke       adds certificates to the site CA's revocation list and publishes it as\n"
    "               site-ca.crl in the certs folder (for the gateway's clientCRLFile): a\n"
    "               CERTIFICATE_FILE the site CA issued, a NAME in the register (every\n"
    "               certificate issued under that name), or a SERIAL number in hexadecimal\n"
    "               (as 'openssl x509 -serial' prints it). The gateway refuses it from its\n"
    "               next call on, without a restart.\n"
    "  crl          signs the revocation list anew (makes an empty one when there is none).\n"
    "               A list is valid 30 days; the gateway refuses every call once it has\n"
    "               expired, so sign it again regularly: the timer velmor-crl.timer does so\n"
    "               every day (systemctl enable --now velmor-crl.timer).\n"
    "  list         prints the register: serial, role, name, validity, and 'revoked'.\n"
    "\n"
    "Every certificate has a new P-256 key; keys are written readable by the owner only.\n"
    "Selvig never replaces an existing key or certificate and never writes through a\n"
    "symbolic link: it refuses and names the file (delete it first to make a new one).\n";

// Runs when neither a command nor a console option has settled the call. The loop ends only on
// "1", "0" or the end of input; anything else, an empty line or "1 " with a trailing blank
// included, brings the menu up again.
int RunMenu() {
  std::cout << "Talvane Selvig" << std::endl;
  for (;;) {
    std::cout << "\n\t [1] Generate self-signed certificate\n\t [0] Exit\nSelect action: "
              << std::flush;
    std::string line;
    // A last line without a line break still counts: getline fails only when it could read nothing
    // at all, so a piped "1" is carried out before the end of input is noticed.
    if (!std::getline(std::cin, line)) {
      // Input has ended: nobody is left to choose.
      std::cout << std::endl;
      return 0;
    }
    // Input with CR LF line ends leaves "1\r" here, which would match neither choice below. The
    // test for an empty line comes first because back() on an empty string is undefined.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << std::endl;
    if (line == "1") {
      std::cout << "Generate self-signed certificate" << std::endl;
      // An empty text means success, the convention of the selvig functions that do the work; only
      // a non-empty one is shown.
      const std::string error = selvig::GenerateSelfSigned(velmor::GetDataDir({"certs"}));
      if (!error.empty()) std::cout << error << std::endl;
      return 0;
    }
    if (line == "0") {
      std::cout << "Exit" << std::endl;
      return 0;
    }
    std::cout << "Invalid choice" << std::endl;
  }
}

// Exit status 1 stands for a command that was understood but that certgen refused or could not
// finish; a wrongly written command line gives 2. The message goes to standard error, so that the
// standard output of a command such as list holds nothing but its result.
int Fail(const std::string& error) {
  std::cerr << "Selvig: " << error << std::endl;
  return 1;
}

// Callers return this 2 as their own result. In RunCommand it becomes an optional that holds a
// value, so main stops there and does not go on to the menu.
int WrongArguments(std::string_view command) {
  std::cerr << "Selvig: wrong number of arguments for " << command << "\n"
            << "Try 'Selvig --help' for more information.\n";
  return 2;
}

// workstation, administrator, health: [--days N] NAME [FOLDER].
int Issue(const selvig::SiteFolders& folders, selvig::Role role, std::string_view command,
          std::vector<std::string> args) {
  // Stays empty without --days, and IssueCertificate then applies the validity of the role.
  std::optional<int> days;
  // The option is recognised only in front of the name. In "workstation PC-01 --days 90" it counts
  // as an ordinary argument, and the three arguments are refused below.
  if (!args.empty() && args.front() == "--days") {
    int n = 0;
    // The size is tested first, since args[1] does not exist when --days comes last. SimpleAtoi
    // refuses text that is not a whole number and values too large for an int; the range of 1 to
    // 3650 is not tested at this point.
    if (args.size() < 2 || !absl::SimpleAtoi(args[1], &n)) {
      std::cerr << "Selvig: --days needs a number of days\n";
      return 2;
    }
    days = n;
    // Drops the option and its number so that the name is args[0] with or without it: {"--days",
    // "90", "PC-01", "out"} becomes {"PC-01", "out"}. The vector is this function's own copy, so
    // the caller's arguments stay as they were.
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args.size() > 2) return WrongArguments(command);
  const std::string folder = args.size() == 2 ? args[1] : ".";
  std::string base;
  if (const std::string error =
          selvig::IssueCertificate(folders, role, args[0], folder, days, &base);
      !error.empty()) {
    return Fail(error);
  }
  // The last branch takes every role that is not one of the first two. RunCommand passes only
  // workstation, administrator and health, so that is health here; a further role sent through
  // this function needs its own branch, or it is announced as "Health".
  std::cout << (role == selvig::Role::kWorkstation     ? "Workstation"
                : role == selvig::Role::kAdministrator ? "Administrator"
                                                       : "Health")
            << " certificate written: " << folder << "/" << base << ".crt and " << folder << "/"
            << base << ".key (private key: carry it to its computer, readable by its user only)"
            << std::endl;
  return 0;
}

// The commands with arguments; nullopt when argv names none of them.
std::optional<int> RunCommand(int argc, char** argv) {
  // Must precede the building of args: with argc 1, argv + 2 would lie beyond argv + argc and the
  // range would be invalid. The empty result leads main on to the menu.
  if (argc < 2) return std::nullopt;
  const std::string_view command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  // The order is that of the fields, ca_dir and then public_dir. Both are plain strings, so
  // exchanging them would still compile while pointing the CA's private files at the folder meant
  // for the published copies.
  const selvig::SiteFolders folders{velmor::GetDataDir({selvig::kSiteCAFolder}),
                                    velmor::GetDataDir({"certs"})};
  if (command == "site-ca" || command == "move-ca") {
    // No argument for site-ca, exactly one for move-ca; the use of args[0] below relies on this.
    if (args.size() != (command == "site-ca" ? 0u : 1u)) return WrongArguments(command);
    const std::string error = command == "site-ca" ? selvig::GenerateSiteCA(folders)
                                                   : selvig::MoveSiteCA(folders, args[0]);
    if (!error.empty()) return Fail(error);
    std::cout << "Site CA in " << folders.ca_dir << " (key, certificate, register; root only); "
              << "its certificate published as " << folders.public_dir << "/" << selvig::kSiteCACert
              << " (give that path to the gateway as clientCAFile)" << std::endl;
    return 0;
  }
  if (command == "workstation") return Issue(folders, selvig::Role::kWorkstation, command, args);
  if (command == "administrator") {
    return Issue(folders, selvig::Role::kAdministrator, command, args);
  }
  if (command == "health") return Issue(folders, selvig::Role::kHealth, command, args);
  if (command == "server") {
    if (args.empty()) return WrongArguments(command);
    std::optional<selvig::FileOwner> owner;
    size_t first = 0;
    if (args[0] == "--owner") {
      // A missing user name and one that getpwnam does not find both end as nullptr and share the
      // message below, which then shows an empty name in the first case.
      const passwd* user = args.size() >= 2 ? getpwnam(args[1].c_str()) : nullptr;
      if (user == nullptr) {
        std::cerr << "Selvig: --owner: unknown user " << (args.size() >= 2 ? args[1] : "")
                  << std::endl;
        return 2;
      }
      // Copies the ids at once, because getpwnam returns a pointer to storage that a later lookup
      // may overwrite. The group is the user's primary one.
      owner = selvig::FileOwner{user->pw_uid, user->pw_gid};
      first = 2;
    }
    const std::vector<std::string> names(args.begin() + static_cast<long>(first), args.end());
    if (const std::string error =
            selvig::IssueServerCertificate(folders, names, folders.public_dir, owner);
        !error.empty()) {
      return Fail(error);
    }
    std::cout << "Gateway certificate written: " << folders.public_dir << "/server.crt and "
              << folders.public_dir << "/server.key (restart the gateway to use them)" << std::endl;
    return 0;
  }
  if (command == "revoke" || command == "crl") {
    if (args.size() != (command == "revoke" ? 1u : 0u)) return WrongArguments(command);
    std::vector<std::string> report;
    // args[0] is evaluated only for revoke, where the check above has made sure that it exists.
    // For crl the report stays empty, so just the closing message is printed.
    const std::string error = command == "crl"
                                  ? selvig::RenewRevocationList(folders)
                                  : selvig::RevokeCertificate(folders, args[0], &report);
    if (!error.empty()) return Fail(error);
    for (const std::string& line : report) std::cout << line << std::endl;
    std::cout << "Revocation list signed: " << folders.public_dir << "/" << selvig::kSiteCRL
              << " (valid " << selvig::kRevocationListDays
              << " days; the gateway reads it at its next call; a standby gets it with "
                 "systemctl start velmor-crl.service)"
              << std::endl;
    return 0;
  }
  if (command == "list") {
    if (!args.empty()) return WrongArguments(command);
    std::string listing;
    if (const std::string error = selvig::ListIssued(folders, &listing); !error.empty()) {
      return Fail(error);
    }
    std::cout << listing;
    return 0;
  }
  // Reached by --help and --version as well as by a mistyped command; none is reported here, main
  // passes them on to AnswerConsoleOptions.
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // The condition asks whether the optional holds a value, not whether that value is nonzero: a
  // command that succeeded returns 0 and still ends the program here. Commands are tried before
  // the console options, and the menu comes last.
  if (const std::optional<int> done = RunCommand(argc, argv)) return *done;
  if (const std::optional<int> done = velmor::AnswerConsoleOptions(argc, argv, "Selvig", kUsage)) {
    return *done;
  }
  return RunMenu();
}
