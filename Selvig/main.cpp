// Selvig: makes the self-signed certificate and key with which the gateway serves TLS,
// and the site CA with the workstation and administrator certificates by which the
// gateway knows its callers.
#include <pwd.h>

#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Selvig/certgen.h"
#include "velmor/datadir.h"
#include "version/console_options.h"

namespace {

// Turns the command line into one certificate action and its result into console text and an exit
// code. main tries RunCommand first, then the shared console options, and opens the menu only when
// neither has given an exit code. The selvig functions do the work and hand back an empty text on
// success, else a message that is printed as it stands. RunCommand answers 0 when done, 1 when the
// action failed and 2 when the arguments do not fit. The certs folder ties the commands together:
// site-ca writes there the CA that the issuing and revoking commands load.
constexpr char kUsage[] =
    "Usage: Selvig [--help] [--version]\n"
    "       Selvig site-ca\n"
    "       Selvig workstation CLIENT_ID [FOLDER]\n"
    "       Selvig administrator NAME [FOLDER]\n"
    "       Selvig server [--owner USER] NAME...\n"
    "       Selvig revoke CERTIFICATE_FILE|SERIAL\n"
    "       Selvig crl\n"
    "\n"
    "Without arguments: writes the self-signed certificate and key with which the gateway\n"
    "Corvane-eDoklady-CZ serves gRPC over TLS: server.crt and server.key in\n"
    "$ProgramData/Velmor/certs (/var/lib/Velmor/certs when ProgramData is not set). Asks\n"
    "which action to run.\n"
    "\n"
    "Workstation certificates (the gateway then takes calls only from them; see the README):\n"
    "  site-ca      makes the site certificate authority: site-ca.crt (certificate, for the\n"
    "               gateway's clientCAFile) and site-ca.key (private key, mode 0600) in the\n"
    "               same certs folder, valid 10 years. Refuses to replace an existing one,\n"
    "               since that would void every certificate issued from it.\n"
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
    "  revoke       adds a certificate to the site CA's revocation list site-ca.crl in the\n"
    "               certs folder (for the gateway's clientCRLFile): CERTIFICATE_FILE is a\n"
    "               certificate the site CA issued, SERIAL its serial number in hexadecimal\n"
    "               (as 'openssl x509 -serial' prints it). The gateway refuses it from its\n"
    "               next call on, without a restart.\n"
    "  crl          signs the revocation list anew (makes an empty one when there is none).\n"
    "               A list is valid 30 days; the gateway refuses every call once it has\n"
    "               expired, so sign it again regularly (e.g. weekly from a timer).\n"
    "\n"
    "Every certificate has a new P-256 key; keys are written readable by the owner only.\n"
    "Selvig never replaces an existing key or certificate and never writes through a\n"
    "symbolic link: it refuses and names the file (delete it first to make a new one).\n";

// Repeats the prompt until a valid choice or the end of input. It returns 0 on each of these ways
// out, also when the certificate could not be made, so a script cannot tell a refusal from the
// exit code.
int RunMenu() {
  std::cout << "Talvane Selvig" << std::endl;
  for (;;) {
    std::cout << "\n\t [1] Generate self-signed certificate\n\t [0] Exit\nSelect action: "
              << std::flush;
    std::string line;
    // getline fails only when nothing is left to read: a last line "1" without a newline is still
    // taken as a choice. Without this exit the loop would print the prompt forever once input is
    // closed.
    if (!std::getline(std::cin, line)) {
      // Input has ended: nobody is left to choose.
      std::cout << std::endl;
      return 0;
    }
    // Input with CRLF line ends arrives as "1\r", which would match neither choice below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << std::endl;
    if (line == "1") {
      std::cout << "Generate self-signed certificate" << std::endl;
      // The message goes to standard output with the rest of the dialogue, whereas RunCommand
      // reports its errors on standard error.
      const std::string error = selvig::GenerateSelfSigned(velmor::GetDataDir({"certs"}));
      if (!error.empty()) std::cout << error << std::endl;
      return 0;
    }
    if (line == "0") {
      std::cout << "Exit" << std::endl;
      return 0;
    }
    // An empty line also ends up here and leads to a new prompt.
    std::cout << "Invalid choice" << std::endl;
  }
}

// The commands with arguments; nullopt when argv names none of them.
std::optional<int> RunCommand(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  // As a string_view the argument is compared by its text; comparing the bare char pointer with a
  // literal would compare addresses.
  const std::string_view command = argv[1];
  const std::string certs = velmor::GetDataDir({"certs"});
  // The argument count is part of the match. "site-ca extra" falls through all the branches to the
  // check at the end, which reports the wrong count.
  if (command == "site-ca" && argc == 2) {
    if (const std::string error = selvig::GenerateSiteCA(certs); !error.empty()) {
      std::cerr << "Selvig: " << error << std::endl;
      return 1;
    }
    std::cout << "Site CA written: " << certs << "/" << selvig::kSiteCACert
              << " (give its path to the gateway as clientCAFile) and " << certs << "/"
              << selvig::kSiteCAKey << " (private key: keep it here, owner only)" << std::endl;
    return 0;
  }
  // Both client roles share one branch, and this flag picks the role and the wording. Kept outside
  // the branch because the final check needs it too.
  const bool workstation = command == "workstation";
  if ((workstation || command == "administrator") && (argc == 3 || argc == 4)) {
    // With argc 3 only the id was given and the files go to the current folder; with argc 4 the
    // last argument is the folder.
    const std::string folder = argc == 4 ? argv[3] : ".";
    std::string base;
    const std::string error = selvig::IssueCertificate(
        certs, workstation ? selvig::Role::kWorkstation : selvig::Role::kAdministrator, argv[2],
        folder, &base);
    if (!error.empty()) {
      std::cerr << "Selvig: " << error << std::endl;
      return 1;
    }
    std::cout << (workstation ? "Workstation" : "Administrator")
              << " certificate written: " << folder << "/" << base << ".crt and " << folder << "/"
              << base << ".key (private key: carry it to its computer, readable by its user only)"
              << std::endl;
    return 0;
  }
  if (command == "server" && argc >= 3) {
    std::optional<selvig::FileOwner> owner;
    // Index of the first gateway name in argv: 2 for "server gw", 4 for "server --owner corvane
    // gw".
    int first = 2;
    if (std::string_view(argv[2]) == "--owner") {
      // argv[3] is read only when argc shows that it exists. A bare "server --owner" therefore
      // takes the same way out as an unknown user.
      const passwd* user = argc >= 4 ? getpwnam(argv[3]) : nullptr;
      if (user == nullptr) {
        std::cerr << "Selvig: --owner: unknown user " << (argc >= 4 ? argv[3] : "") << std::endl;
        return 2;
      }
      // The ids are copied at once, because getpwnam returns a pointer to storage that a later
      // lookup may overwrite.
      owner = selvig::FileOwner{user->pw_uid, user->pw_gid};
      first = 4;
    }
    const std::vector<std::string> names(argv + first, argv + argc);
    // certs is passed twice, as the folder of the CA and as the output folder, since the gateway
    // reads its own pair from there.
    if (const std::string error = selvig::IssueServerCertificate(certs, names, certs, owner);
        !error.empty()) {
      std::cerr << "Selvig: " << error << std::endl;
      return 1;
    }
    std::cout << "Gateway certificate written: " << certs << "/server.crt and " << certs
              << "/server.key (restart the gateway to use them)" << std::endl;
    return 0;
  }
  if ((command == "revoke" && argc == 3) || (command == "crl" && argc == 2)) {
    // Only revoke can set this. For crl it stays false, which keeps the message below from
    // printing argv[2], a null pointer when argc is 2.
    bool already = false;
    const std::string error = command == "crl"
                                  ? selvig::RenewRevocationList(certs)
                                  : selvig::RevokeCertificate(certs, argv[2], &already);
    if (!error.empty()) {
      std::cerr << "Selvig: " << error << std::endl;
      return 1;
    }
    // A repeated revocation is no error: the list has been signed anew all the same, so the
    // success message follows and the exit code is 0.
    if (already) std::cout << argv[2] << " was already revoked" << std::endl;
    std::cout << "Revocation list signed: " << certs << "/" << selvig::kSiteCRL << " (valid "
              << selvig::kRevocationListDays << " days; the gateway reads it at its next call)"
              << std::endl;
    return 0;
  }
  // Reached by a known command only when its argument count fitted no branch above. A new command
  // must be added here as well, or a wrong count for it would be passed on as if its name were
  // unknown.
  if (command == "site-ca" || workstation || command == "administrator" || command == "server" ||
      command == "revoke" || command == "crl") {
    std::cerr << "Selvig: wrong number of arguments for " << command << "\n"
              << "Try 'Selvig --help' for more information.\n";
    return 2;
  }
  // No exit code: main goes on to the console options and, if they do not answer either, to the
  // menu.
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Commands come before options, so a word after a command name is taken as that command's
  // argument and not as an option.
  if (const std::optional<int> done = RunCommand(argc, argv)) return *done;
  if (const std::optional<int> done = velmor::AnswerConsoleOptions(argc, argv, "Selvig", kUsage)) {
    return *done;
  }
  return RunMenu();
}
