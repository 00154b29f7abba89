// Selvig's site CA and the workstation and administrator certificates issued from it, made
// by the real program as an administrator runs it.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "velmor/openssl.h"

namespace {

using ::testing::HasSubstr;
using velmor::testing::BuildPath;
using velmor::testing::Run;
using velmor::testing::RunResult;
using velmor::testing::TempRoot;

using velmor::BioPtr;
using velmor::EvpPkeyPtr;
using velmor::X509Ptr;

// Both folders are relative to a TempRoot, so they go as they are to ReadFile, WriteFile and
// MakeDir but need root_.Path() before a system call. This one holds what the gateway reads: the
// published CA certificate, its copy of the revocation list and its own server pair.
constexpr char kCerts[] = "ProgramData/Velmor/certs";
// The CA's own folder, mode 0700: its private key, the revocation list that the next signing
// starts from, and the register issued.json.
constexpr char kCA[] = "ProgramData/Velmor/site-ca";

// Puts the built program's path before the arguments, so a test's list starts with the command and
// a refusal can be told by exit code and standard error alone.
RunResult Selvig(std::vector<std::string> args) {
  args.insert(args.begin(), BuildPath("Selvig/Selvig"));
  return Run(args);
}

// The BIO reads the string in place without copying it, so `pem` must outlive the parse; a
// temporary from ReadFile does, as it lives to the end of the caller's full expression. Text
// without a PEM certificate gives null, which callers have to check before use.
X509Ptr ReadCert(const std::string& pem) {
  const BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// Works as ReadCert does, for an unencrypted private key. With a null callback and no passphrase,
// OpenSSL would ask for one on the terminal if the key were encrypted.
EvpPkeyPtr ReadKey(const std::string& pem) {
  const BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
}

// Gives the one-line form, such as "/O=Velmor/CN=Velmor site CA", cut off at 255 characters. Bytes
// outside printable ASCII come out as \xHH escapes, so a name with accents is compared through
// NameEntry instead.
std::string Subject(X509* cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

// Looks from the start of the name (-1) and takes the first entry of this type. A missing entry
// and a failed conversion both give "", which cannot match the non-empty values the tests expect.
// The UTF-8 buffer is allocated by OpenSSL and is released here after the copy.
std::string NameEntry(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  const int len =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (len < 0) return "";
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// Gives the permission bits alone, or -1 when stat fails, which the tests read as "no such file".
// stat follows symbolic links, so a link whose target is missing gives -1 too.
int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Counts whole days and drops the seconds left over. A life set in calendar years varies with the
// leap days inside it: three years are 1095 days, or 1096 with a 29 February among them, hence the
// ranges in the tests.
int ValidDays(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days;
}

class SelvigPkiTest : public ::testing::Test {
 protected:
  // Only the parent folder is made. The program has to create certs and site-ca below it itself,
  // with the modes that the tests check. Each test has a fixture, and so a tree, of its own.
  void SetUp() override { root_.MakeDir("ProgramData/Velmor"); }
  TempRoot root_;
};

// The first run must make the pair and publish the certificate without the key. The second must
// refuse and leave both files byte for byte as they were, since a new CA key would no longer match
// the certificates already issued.
TEST_F(SelvigPkiTest, SiteCAIsMadeOnceAndKeptFromReplacement) {
  const RunResult made = Selvig({"site-ca"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr(root_.Path(kCerts) + "/site-ca.crt"));
  const std::string crt = root_.ReadFile(std::string(kCA) + "/site-ca.crt");
  const std::string key = root_.ReadFile(std::string(kCA) + "/site-ca.key");
  EXPECT_EQ(Mode(root_.Path(kCA)), 0700) << "the CA's folder is its owner's alone";
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.key")), 0600);
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.crt")), 0644);
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/site-ca.key")), -1) << "no key for the gateway";
  EXPECT_EQ(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"), crt) << "published";

  X509Ptr ca = ReadCert(crt);
  ASSERT_NE(ca, nullptr);
  EvpPkeyPtr ca_key = ReadKey(key);
  ASSERT_NE(ca_key, nullptr);
  EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
  // 1 stands for a version 3 certificate whose basic constraints say CA. OpenSSL returns other
  // non-zero values for weaker signs of a CA, so the test compares with 1 and not just with zero.
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1) << "self-signed";
  EXPECT_EQ(Subject(ca.get()), "/O=Velmor/CN=Velmor site CA");
  // Compared as a whole, so one usage more, such as digital signature, fails the test as surely as
  // one missing.
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  // A path length of 0 allows no further CA below this one. Without the constraint the call
  // returns -1.
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0) << "issues end certificates only";
  // Ten years hold two or three leap days depending on the start: 3650 + 2 = 3652 or 3650 + 3 =
  // 3653.
  EXPECT_TRUE(ValidDays(ca.get()) == 3652 || ValidDays(ca.get()) == 3653);

  const RunResult again = Selvig({"site-ca"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("site-ca.crt already exists"));
  EXPECT_EQ(root_.ReadFile(std::string(kCA) + "/site-ca.crt"), crt) << "left as it was";
  EXPECT_EQ(root_.ReadFile(std::string(kCA) + "/site-ca.key"), key);
}

// Goes from the command line to the finished pair: file names and modes, the key's match, the
// subject, the usages and the life, then a full chain verification such as a TLS server would do.
TEST_F(SelvigPkiTest, IssuedCertificatesNameTheirClientAndRole) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  X509Ptr ca = ReadCert(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"));
  const std::string out = root_.MakeDir("out");
  // The file name is derived from the id while the subject keeps the id unchanged. Each byte that
  // does not suit a file name becomes "_", so a two-byte letter gives two: in "Přepážka 3/a" ř
  // gives "__", á and ž together "____", and the blank and the slash one each. The first id has 36
  // bytes, the longest allowed.
  struct Case {
    const char* command;
    const char* id;
    const char* file;  // base name in `out`
    const char* unit;
    int days_min, days_max;
  } cases[] = {
      {"workstation", "1c0ffee0-aaaa-bbbb-cccc-0123456789ab",
       "workstation-1c0ffee0-aaaa-bbbb-cccc-0123456789ab", "Workstation", 1095, 1096},
      {"workstation", "Přepážka 3/a", "workstation-P__ep____ka_3_a", "Workstation", 1095, 1096},
      {"administrator", "admin-1", "administrator-admin-1", "Administrator", 365, 366},
  };
  for (const Case& c : cases) {
    const RunResult r = Selvig({c.command, c.id, out});
    ASSERT_EQ(r.exit_code, 0) << c.id << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(out + "/" + c.file + ".crt")) << c.id;
    EXPECT_EQ(Mode(root_.Path(std::string("out/") + c.file + ".key")), 0600) << c.id;
    X509Ptr cert = ReadCert(root_.ReadFile(std::string("out/") + c.file + ".crt"));
    EvpPkeyPtr key = ReadKey(root_.ReadFile(std::string("out/") + c.file + ".key"));
    ASSERT_NE(cert, nullptr) << c.id;
    ASSERT_NE(key, nullptr) << c.id;
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << c.id;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // The three entries checked next are the whole subject, so nothing else can slip into the
    // name.
    EXPECT_EQ(X509_NAME_entry_count(subject), 3) << c.id;
    EXPECT_EQ(NameEntry(subject, NID_organizationName), "Velmor");
    EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), c.unit);
    EXPECT_EQ(NameEntry(subject, NID_commonName), c.id) << "the client id, as UTF-8 text";
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(X509_check_ca(cert.get()), 0) << c.id;
    // Client authentication must be the only extended usage. A certificate without the extension
    // gives all bits set here, and so fails as well.
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_GE(ValidDays(cert.get()), c.days_min) << c.id;
    EXPECT_LE(ValidDays(cert.get()), c.days_max) << c.id;

    // It verifies as a TLS client certificate against the site CA, and only against it.
    X509_STORE* store = X509_STORE_new();
    // The store takes a reference of its own, so `ca` stays valid for the next case after the
    // store is freed.
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
    // Without a purpose the verification would check the chain and the dates but not whether the
    // certificate may be used by a TLS client.
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // The context refers to the store, so it is freed first.
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    // The certificate's own public key must not verify its signature; only the CA's key does, as
    // shown above.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 0) << "not self-signed";
  }
}

// Exit code 1 stands for a request that was understood but refused, by its value or for want of a
// CA, and 2 for a wrong command line. In both cases the reason goes to standard error and standard
// output stays empty.
TEST_F(SelvigPkiTest, RefusalsTable) {
  // The lengths sit just outside the range of 4 to 36 bytes: "abc" has 3 and the row of x has 37.
  // The bytes ff fe can occur nowhere in UTF-8.
  struct Case {
    bool with_ca;
    std::vector<std::string> args;
    int exit_code;
    const char* message;  // on standard error
  } cases[] = {
      {false, {"workstation", "ws-a1"}, 1, "cannot load the site CA: open "},
      {true,
       {"workstation", "abc"},
       1,
       "invalid workstation name \"abc\": must have 4 to 36 bytes"},
      {true, {"workstation", std::string(37, 'x')}, 1, "must have 4 to 36 bytes"},
      {true, {"administrator", " admin"}, 1, "must not begin or end with a blank"},
      {true, {"workstation", "ws\n-a"}, 1, "must not hold control characters"},
      {true, {"workstation", "ws-\xff\xfe"}, 1, "must be UTF-8 text"},
      {true, {"workstation"}, 2, "wrong number of arguments for workstation"},
      {true, {"site-ca", "extra"}, 2, "wrong number of arguments for site-ca"},
      {true, {"administrator", "a", "b", "c"}, 2, "wrong number of arguments"},
      {true, {"renew"}, 2, "unrecognized argument 'renew'"},
  };
  for (const Case& c : cases) {
    // Each case needs a root of its own: `site-ca` refuses to run over an existing CA, so in a
    // shared tree the second case with with_ca would already stop at its ASSERT.
    TempRoot root;
    root.MakeDir("ProgramData/Velmor");
    if (c.with_ca) {
      ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
    }
    const std::string out = root.MakeDir("out");
    std::vector<std::string> args = c.args;
    const RunResult r = Selvig(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << args[0];
    EXPECT_THAT(r.err, HasSubstr(c.message)) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
}

// Makes a CA in the past and then issues under the real clock. Only the first run has a shifted
// time, so the CA's end is already behind the second one.
TEST_F(SelvigPkiTest, AnExpiredSiteCAIssuesNothing) {
  // A CA made in 2014 ended in 2024 (faketime is one of the build packages). Under the
  // address sanitizer libfaketime is preloaded before its runtime, which it must accept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The option is appended to what ASAN_OPTIONS already holds, after a colon, so that the settings
  // of the test run stay in force. An unset variable gives a null pointer, from which a
  // std::string must not be built, hence the check.
  const RunResult made = velmor::testing::Run(
      {"/usr/bin/faketime", "2014-06-01 12:00:00", BuildPath("Selvig/Selvig"), "site-ca"}, "",
      {{"ASAN_OPTIONS", std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const RunResult r = Selvig({"workstation", "ws-late", root_.MakeDir("out")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("site-ca.crt has ended"));
  // The end of the CA has to be noticed before the pair is written, not after.
  EXPECT_EQ(Mode(root_.Path("out/workstation-ws-late.crt")), -1) << "nothing written";
}

// The site CA's certificate as an X509 store for verification.
bool VerifiesAgainst(X509* ca, X509* cert, int purpose) {
  // Gives true only if the whole verification succeeds: signature, dates and purpose. The purpose
  // is a parameter because the same certificate must pass as a TLS server and fail as a client.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // No further certificates are offered (the last argument), so `cert` must have been issued by
  // `ca` directly.
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

// Plants a link in the place of one file of a pair and expects the run to name the link, to leave
// its target alone and to make no other half of the pair. A half pair would block the next run or
// leave a certificate without its key.
TEST_F(SelvigPkiTest, NothingIsWrittenThroughASymbolicLinkOrOverAFile) {
  // The link takes the place of the certificate in some cases and of the key in others, so that
  // the check must cover both files before the first is written. Empty `args` stand for the
  // interactive menu, which is run without a command.
  struct Case {
    const char* dir;   // the folder of the link: the CA's or the certificate folder
    const char* link;  // its name there
    bool dangling;     // else it points at an existing file, which must stay as it was
    std::vector<std::string> args;
    std::vector<const char*> not_made;  // files the refused run must not leave behind
  } cases[] = {
      {kCA, "site-ca.crt", true, {"site-ca"}, {"site-ca.key"}},
      {kCA, "site-ca.key", true, {"site-ca"}, {"site-ca.crt"}},
      {kCA, "site-ca.key", false, {"site-ca"}, {"site-ca.crt"}},
      {kCerts, "server.key", true, {"server", "gw.example.org"}, {"server.crt"}},
      {kCerts, "server.crt", false, {"server", "gw.example.org"}, {"server.key"}},
      {kCerts, "server.key", true, {}, {"server.crt"}},  // the menu's self-signed pair
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.MakeDir(kCerts);
    // Only the `server` cases have more than one argument, and only they need a CA beforehand. In
    // the `site-ca` cases the run under test is to make it.
    if (c.args.size() > 1) {
      ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
    }
    const std::string dir = root.MakeDir(c.dir);
    // A CA folder that others may write is refused for that reason, so the mode is set here to let
    // the link be what stops the run. In the menu's case there is no such folder and the call does
    // nothing.
    chmod(root.Path(kCA).c_str(), 0700);
    const std::string link = dir + "/" + c.link;
    const std::string target = root.Path("target");
    if (!c.dangling) root.WriteFile("target", "someone else's file");
    // symlink does not look at the target, so the same call makes both the dangling links and
    // those to an existing file.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const RunResult r =
        c.args.empty() ? velmor::testing::Run({BuildPath("Selvig/Selvig")}, "1\n") : Selvig(c.args);
    // The two streams are joined so that the menu's message is found on whichever it is printed;
    // for the same reason of difference, the exit code is checked below only for commands.
    const std::string said = r.out + r.err;
    EXPECT_THAT(said, HasSubstr(link + " is a symbolic link")) << c.link;
    if (!c.args.empty()) {
      EXPECT_EQ(r.exit_code, 1) << c.link;
    }
    // Opening a dangling link to create a file would have made the target, so its absence shows
    // that the link was not followed.
    if (c.dangling) {
      EXPECT_EQ(Mode(target), -1) << c.link << ": written through the link";
    } else {
      EXPECT_EQ(root.ReadFile("target"), "someone else's file") << c.link;
    }
    for (const char* name : c.not_made) {
      EXPECT_EQ(Mode(dir + "/" + name), -1) << c.link << ": " << name;
    }
  }

  // A workstation's files are new too: an earlier key in the folder is kept.
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const std::string out = root_.MakeDir("out");
  // Only the key is there beforehand. The run must refuse before it writes the certificate, or the
  // folder would hold a new certificate beside a key that does not belong to it.
  root_.WriteFile("out/workstation-ws-a1.key", "earlier key");
  const RunResult r = Selvig({"workstation", "ws-a1", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(out + "/workstation-ws-a1.key already exists"));
  EXPECT_EQ(root_.ReadFile("out/workstation-ws-a1.key"), "earlier key");
  EXPECT_EQ(Mode(out + "/workstation-ws-a1.crt"), -1);
}

// Gives the command a host name, an IPv4 and an IPv6 address and asks OpenSSL's own matching
// functions for each, as a TLS client would. The first name also becomes the common name.
TEST_F(SelvigPkiTest, TheGatewayCertificateNamesEveryAddressTheDesktopsUse) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const RunResult made = Selvig({"server", "gw.branch.example.org", "10.0.4.2", "fd00::2"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/server.key")), 0600);
  X509Ptr ca = ReadCert(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"));
  X509Ptr cert = ReadCert(root_.ReadFile(std::string(kCerts) + "/server.crt"));
  EvpPkeyPtr key = ReadKey(root_.ReadFile(std::string(kCerts) + "/server.key"));
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(Subject(cert.get()), "/O=Velmor/OU=Gateway/CN=gw.branch.example.org");
  EXPECT_TRUE(VerifiesAgainst(ca.get(), cert.get(), X509_PURPOSE_SSL_SERVER));
  // The gateway's certificate must not pass as a client's, or whoever holds the gateway's key
  // could log in with it as a workstation does.
  EXPECT_FALSE(VerifiesAgainst(ca.get(), cert.get(), X509_PURPOSE_SSL_CLIENT));
  EXPECT_EQ(X509_check_host(cert.get(), "gw.branch.example.org", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "10.0.4.2", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "fd00::2", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "other.example.org", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  EXPECT_GE(ValidDays(cert.get()), 1095);
  EXPECT_LE(ValidDays(cert.get()), 1096);
}

// The server pair must go to the user named with --owner, the key still at 0600, so that this user
// alone can read it. The CA's key keeps its mode and is no part of the handover.
TEST_F(SelvigPkiTest, TheGatewayCertificateGoesToTheGatewaysUser) {
  if (geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const RunResult made = Selvig({"server", "--owner", "nobody", "127.0.0.1"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  for (const char* name : {"server.crt", "server.key"}) {
    struct stat st;
    ASSERT_EQ(stat(root_.Path(std::string(kCerts) + "/" + name).c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u) << name;
    // 65534 is the usual number of `nobody` on Linux; a system that numbers this user otherwise
    // fails here.
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(65534)) << name;
  }
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/server.key")), 0600);
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.key")), 0600);
}

// The names are checked before anything is written: in the case with "bad name" the first name is
// good, and still no server.crt may appear.
TEST_F(SelvigPkiTest, GatewayCertificateRefusals) {
  // An unknown user counts as a wrong command line (2), a malformed name as a refused value (1).
  // The line break in "gw\n.example.org" must come back as a backslash and an n, so that a name
  // cannot break the message into two lines. 254 characters are one more than the limit.
  struct Case {
    bool with_ca;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {false, {"server", "gw.example.org"}, 1, "cannot load the site CA"},
      {true, {"server"}, 2, "wrong number of arguments for server"},
      {true, {"server", "--owner", "no-such-user-here", "gw"}, 2, "unknown user"},
      {true, {"server", "gw.example.org", "bad name"}, 1, "invalid gateway name \"bad name\""},
      {true, {"server", "*.example.org"}, 1, "only ASCII letters and digits"},
      {true, {"server", "gw..example.org"}, 1, "each part of the name"},
      {true, {"server", "-gw.example.org"}, 1, "neither begins nor ends with '-'"},
      {true, {"server", "gw\n.example.org"}, 1, "invalid gateway name \"gw\\n.example.org\""},
      {true, {"server", std::string(254, 'a')}, 1, "1 to 253 characters"},
  };
  for (const Case& c : cases) {
    // As in RefusalsTable, a fresh root lets `site-ca` succeed for every case and keeps an earlier
    // case's files out of the check for server.crt.
    TempRoot root;
    root.MakeDir("ProgramData/Velmor");
    if (c.with_ca) {
      ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
    }
    const RunResult r = Selvig(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args.back();
    EXPECT_EQ(Mode(root.Path(std::string(kCerts) + "/server.crt")), -1) << c.args.back();
  }
}

// The serial numbers in the site CA's revocation list, in hexadecimal, after checking that
// the CA signed it and that it is valid about `days` days.
std::vector<std::string> RevokedSerials(X509* ca, const std::string& pem, int days) {
  const BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  const velmor::X509CrlPtr crl(PEM_read_bio_X509_CRL(b.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(crl, nullptr);
  // The function returns a value, so an ASSERT cannot be used in it. The failure is recorded by
  // the EXPECT above, and the return keeps the null list from being used.
  if (crl == nullptr) return {};
  EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(ca)), 1);
  int d = 0, secs = 0;
  ASN1_TIME_diff(&d, &secs, X509_CRL_get0_lastUpdate(crl.get()),
                 X509_CRL_get0_nextUpdate(crl.get()));
  EXPECT_EQ(d, days);
  std::vector<std::string> out;
  // For a list without entries OpenSSL gives a null stack here, whose count is -1, so the loop
  // does not run and the result is empty.
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    // The number goes through a BIGNUM to upper-case hexadecimal, just as in SerialOf, so the two
    // results can be compared as plain strings. Both the BIGNUM and the text belong to the caller
    // and are freed in each round.
    BIGNUM* bn = ASN1_INTEGER_to_BN(
        X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), nullptr);
    char* hex = BN_bn2hex(bn);
    out.emplace_back(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  return out;
}

// BN_bn2hex writes whole bytes, so ten comes out as "0A" and the text has an even number of
// digits. The revocation test relies on that when it splits a serial into pairs.
std::string SerialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// Follows one list through its life: empty, with one entry, signed anew, with two. The steps build
// on each other, so `a` is expected in each list from its revocation on.
TEST_F(SelvigPkiTest, RevocationListKeepsEveryWithdrawnCertificate) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  X509Ptr ca = ReadCert(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"));
  const std::string crl = std::string(kCerts) + "/site-ca.crl";  // the gateway's copy
  const std::string own = std::string(kCA) + "/site-ca.crl";     // the CA's own
  const std::string out = root_.MakeDir("out");
  ASSERT_EQ(Selvig({"workstation", "ws-a1", out}).exit_code, 0);
  ASSERT_EQ(Selvig({"workstation", "ws-b1", out}).exit_code, 0);
  const std::string a = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-a1.crt")).get());
  const std::string b = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-b1.crt")).get());

  ASSERT_EQ(Selvig({"crl"}).exit_code, 0);
  const std::string empty_list = root_.ReadFile(crl);
  EXPECT_TRUE(RevokedSerials(ca.get(), empty_list, 30).empty()) << "an empty list";
  EXPECT_EQ(Mode(root_.Path(crl)), 0644);
  // Both copies must be the same bytes, not just lists with the same entries.
  EXPECT_EQ(root_.ReadFile(own), empty_list);

  // A link planted in the place of the CA's list is neither read nor written through; one
  // in the place of the gateway's copy is replaced, its target left alone.
  const std::string planted = root_.Path("planted");
  root_.WriteFile("planted", "kept");
  // symlink fails on an existing path, so the real list has to be removed first.
  unlink(root_.Path(own).c_str());
  ASSERT_EQ(symlink(planted.c_str(), root_.Path(own).c_str()), 0);
  RunResult r = Selvig({"revoke", out + "/workstation-ws-a1.crt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr(root_.Path(own) + ": is a symbolic link"));
  EXPECT_EQ(root_.ReadFile("planted"), "kept");
  // With the link gone the CA has no list of its own, and the next `revoke` has to begin a new
  // one. Nothing had been revoked before, so no entry is lost by this.
  unlink(root_.Path(own).c_str());
  unlink(root_.Path(crl).c_str());
  ASSERT_EQ(symlink(planted.c_str(), root_.Path(crl).c_str()), 0);
  r = Selvig({"revoke", out + "/workstation-ws-a1.crt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(root_.ReadFile("planted"), "kept");
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(crl), 30), testing::ElementsAre(a));

  // Whoever can write the gateway's copy cannot withdraw a revocation: the next signing
  // starts from the CA's own list.
  root_.WriteFile(crl, empty_list);
  ASSERT_EQ(Selvig({"crl"}).exit_code, 0);
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(crl), 30), testing::ElementsAre(a));

  // By serial number, as openssl prints it, with colons; again: listed once.
  std::string with_colons;
  // Puts a colon before each pair but the first: "0A1B2C" becomes "0A:1B:2C".
  for (size_t i = 0; i < b.size(); i += 2) with_colons += (i ? ":" : "") + b.substr(i, 2);
  r = Selvig({"revoke", with_colons});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Revoking the same certificate again succeeds and says so. It must not add a second entry,
  // which UnorderedElementsAre(a, b) below would reject.
  r = Selvig({"revoke", out + "/workstation-ws-a1.crt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("was already revoked"));
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(crl), 30),
              testing::UnorderedElementsAre(a, b));
  ASSERT_EQ(Selvig({"crl"}).exit_code, 0);
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(crl), 30),
              testing::UnorderedElementsAre(a, b))
      << "signing anew keeps the list";
}

// A refused run must leave the list as it found it: absent if there was none, and with its old
// content if it could not be taken over.
TEST_F(SelvigPkiTest, RevocationRefusals) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  root_.MakeDir("elsewhere/Velmor");
  // ProgramData in the environment points this one run at another tree, where it makes a second
  // CA. Its certificate is well formed but was signed by a foreign key.
  ASSERT_EQ(velmor::testing::Run({BuildPath("Selvig/Selvig"), "site-ca"}, "",
                                 {{"ProgramData", root_.Path("elsewhere")}})
                .exit_code,
            0);
  const std::string crl = root_.Path(std::string(kCA) + "/site-ca.crl");
  // 42 hexadecimal digits are 21 bytes, one more than a serial number may have. "serial=01" and
  // the empty argument are neither a file nor a serial, so they must not be taken for one.
  struct Case {
    std::vector<std::string> args;
    const char* existing_list;  // written as site-ca.crl first, unless null
    int exit_code;
    const char* message;
  } cases[] = {
      {{"revoke", root_.Path("elsewhere/Velmor/certs/site-ca.crt")},
       nullptr,
       1,
       "was not issued by this site CA"},
      {{"revoke", root_.Path(std::string(kCA) + "/site-ca.key")},
       nullptr,
       1,
       "is no PEM certificate"},
      {{"revoke", "serial=01"}, nullptr, 1, "is neither a certificate file"},
      {{"revoke", ""}, nullptr, 1, "is neither a certificate file"},
      {{"revoke", std::string(42, 'A')}, nullptr, 1, "at most 20 bytes"},
      {{"crl"}, "garbage", 1, "is not a revocation list signed by the site CA"},
      {{"revoke"}, nullptr, 2, "wrong number of arguments for revoke"},
      {{"crl", "x"}, nullptr, 2, "wrong number of arguments for crl"},
  };
  for (const Case& c : cases) {
    // Clears what the case before has planted, so that a list found after the run can only come
    // from this case.
    unlink(crl.c_str());
    if (c.existing_list != nullptr)
      root_.WriteFile(std::string(kCA) + "/site-ca.crl", c.existing_list);
    const RunResult r = Selvig(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args.back();
    if (c.existing_list == nullptr) {
      EXPECT_EQ(Mode(crl), -1) << c.args.back();
    } else {
      EXPECT_EQ(root_.ReadFile(std::string(kCA) + "/site-ca.crl"), c.existing_list);
    }
  }
  // A list signed by another site's CA is not taken over either.
  ASSERT_EQ(velmor::testing::Run({BuildPath("Selvig/Selvig"), "crl"}, "",
                                 {{"ProgramData", root_.Path("elsewhere")}})
                .exit_code,
            0);
  // Both CAs bear the same subject name, so the issuer's name in this list looks right and only
  // its signature tells that it is foreign.
  const std::string foreign = root_.ReadFile("elsewhere/Velmor/certs/site-ca.crl");
  root_.WriteFile(std::string(kCA) + "/site-ca.crl", foreign);
  // "01" is a well-formed serial, so the refusal can only be due to the list. Accepting it would
  // replace this CA's revocations with another site's.
  const RunResult r = Selvig({"revoke", "01"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("is not a revocation list signed by the site CA"));
  EXPECT_EQ(root_.ReadFile(std::string(kCA) + "/site-ca.crl"), foreign);
}

// Issues five certificates, three of them under one name, and then revokes by that name. The
// register is what links the name to serials whose files no longer exist.
TEST_F(SelvigPkiTest, TheRegisterNamesWhatWasIssuedSoThatItCanBeRevokedByName) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  X509Ptr ca = ReadCert(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"));
  const std::string out = root_.MakeDir("out");
  // The same name as a workstation and as an administrator, and a workstation issued twice
  // (its files deleted in between, as a renewal does).
  ASSERT_EQ(Selvig({"workstation", "ws-c1", out}).exit_code, 0);
  const std::string first = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-c1.crt")).get());
  // Issuing refuses to overwrite existing files, so both must go before the same name can be
  // issued again.
  unlink((out + "/workstation-ws-c1.crt").c_str());
  unlink((out + "/workstation-ws-c1.key").c_str());
  ASSERT_EQ(Selvig({"workstation", "ws-c1", out}).exit_code, 0);
  const std::string second = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-c1.crt")).get());
  ASSERT_EQ(Selvig({"administrator", "ws-c1", out}).exit_code, 0);
  const std::string admin = SerialOf(ReadCert(root_.ReadFile("out/administrator-ws-c1.crt")).get());
  ASSERT_EQ(Selvig({"workstation", "ws-d1", out}).exit_code, 0);
  const std::string other = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-d1.crt")).get());
  ASSERT_EQ(Selvig({"server", "gw.example.org"}).exit_code, 0);

  const std::string reg = std::string(kCA) + "/issued.json";
  EXPECT_EQ(Mode(root_.Path(reg)), 0600);
  const nlohmann::json entries = nlohmann::json::parse(root_.ReadFile(reg));
  // Entries stand in the order of issue: `first`, `second`, the administrator, ws-d1, then the
  // gateway. The indexes below depend on it.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0]["serial"], first);
  EXPECT_EQ(entries[0]["role"], "workstation");
  EXPECT_EQ(entries[0]["name"], "ws-c1");
  EXPECT_EQ(entries[2]["role"], "administrator");
  EXPECT_EQ(entries[4]["role"], "gateway");
  EXPECT_EQ(entries[4]["name"], "gw.example.org");
  // The times are compared as text, which gives their order in time only as long as both are
  // written in one fixed-width form with the year first.
  EXPECT_LT(entries[0]["notBefore"].get<std::string>(), entries[0]["notAfter"].get<std::string>());

  // Every key of the name is gone (deleted files included); the others stay valid.
  const RunResult r = Selvig({"revoke", "ws-c1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Revoked workstation ws-c1 (serial " + first));
  EXPECT_THAT(r.out, HasSubstr("Revoked administrator ws-c1 (serial " + admin));
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(std::string(kCerts) + "/site-ca.crl"), 30),
              testing::UnorderedElementsAre(first, second, admin));
  const RunResult listed = Selvig({"list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(second + " workstation ws-c1 "));
  // A valid entry's line ends with the Z of its last time, a revoked one's with " revoked". The
  // class [^\n]* keeps the match within one line, so the ending cannot be taken from another
  // entry.
  EXPECT_THAT(listed.out, testing::ContainsRegex(other + " workstation ws-d1 [^\n]*Z\n"));
  EXPECT_THAT(listed.out, testing::ContainsRegex(admin + " administrator ws-c1 [^\n]* revoked\n"));
}

// The certificate has the organizational unit "Health" and may be used by TLS clients only.
// Without --days it lives two years, 730 or 731 days; a count given in days has no leap-day
// leeway, so 700 must be exactly 700.
TEST_F(SelvigPkiTest, AHealthCertificateHasItsOwnRoleAndLife) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const std::string out = root_.MakeDir("out");
  struct Case {
    std::vector<std::string> args;
    const char* file;
    int days_min, days_max;
  } cases[] = {
      {{"health", "gw-a", out}, "health-gw-a", 730, 731},
      {{"health", "--days", "700", "gw-b", out}, "health-gw-b", 700, 700},
  };
  for (const Case& c : cases) {
    const RunResult r = Selvig(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    X509Ptr cert = ReadCert(root_.ReadFile(std::string("out/") + c.file + ".crt"));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationalUnitName), "Health");
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_GE(ValidDays(cert.get()), c.days_min) << c.file;
    EXPECT_LE(ValidDays(cert.get()), c.days_max) << c.file;
  }
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"health", "--days", "0", "gw-c"},
        std::vector<std::string>{"health", "--days", "x", "gw-c"},
        std::vector<std::string>{"health", "--days"}}) {
    EXPECT_NE(Selvig(bad).exit_code, 0) << bad[2];
  }
}

// Spoils a good CA in one way at a time and expects `workstation` to refuse it, since whoever can
// write the key or its folder could have put another CA there.
TEST_F(SelvigPkiTest, ASiteCAThatAnotherUserCouldHaveWrittenIsNotUsed) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const std::string out = root_.MakeDir("out");
  const std::string key = root_.Path(std::string(kCA) + "/site-ca.key");
  // `plant` does the damage and `undo` takes it back, so one CA serves all cases. A null message
  // marks a case that cannot be set up without root.
  struct Case {
    const char* what;
    std::function<void()> plant, undo;
    const char* message;
  } cases[] = {
      {"a key that its group may write", [&] { chmod(key.c_str(), 0660); },
       [&] { chmod(key.c_str(), 0600); }, "site-ca.key is writable by others"},
      {"a CA folder others may write", [&] { chmod(root_.Path(kCA).c_str(), 0777); },
       [&] { chmod(root_.Path(kCA).c_str(), 0700); }, "site-ca is writable by others"},
      {"a key of another user",
       [&] {
         // Root could read the key whoever owns it, so here only the check of the owner can stop
         // the run.
         if (geteuid() == 0) (void)chown(key.c_str(), 65534, 65534);
       },
       [&] {
         if (geteuid() == 0) (void)chown(key.c_str(), 0, 0);
       },
       geteuid() == 0 ? "site-ca.key belongs to user 65534" : nullptr},
  };
  for (const Case& c : cases) {
    if (c.message == nullptr) continue;  // giving a file away needs root
    c.plant();
    const RunResult r = Selvig({"workstation", "ws-e1", out});
    // Undone before the checks, so that the next case starts from a sound CA whatever the outcome
    // of this one.
    c.undo();
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    EXPECT_EQ(Mode(out + "/workstation-ws-e1.crt"), -1) << c.what << ": issued";
  }
}

// Rebuilds the older layout and checks that only `move-ca` with the right fingerprint brings the
// CA into its own folder, with its key, its certificate and its revocations.
TEST_F(SelvigPkiTest, AnEarlierSitesCAMovesOnlyWithItsFingerprint) {
  // An earlier installation kept the CA beside the gateway's files.
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  const std::string out = root_.MakeDir("out");
  ASSERT_EQ(Selvig({"workstation", "ws-old", out}).exit_code, 0);
  // Gives the earlier CA a revocation, so that the end of the test can tell whether the list came
  // along.
  ASSERT_EQ(Selvig({"revoke", out + "/workstation-ws-old.crt"}).exit_code, 0);
  const std::string crt = root_.ReadFile(std::string(kCA) + "/site-ca.crt");
  const std::string key = root_.ReadFile(std::string(kCA) + "/site-ca.key");
  // The published certificate and list are already in this folder; with the key beside them and
  // the CA's own folder emptied below, the tree looks like the earlier installation.
  root_.WriteFile(std::string(kCerts) + "/site-ca.key", key);
  for (const char* name : {"site-ca.crt", "site-ca.key", "site-ca.crl", "issued.json"}) {
    unlink(root_.Path(std::string(kCA) + "/" + name).c_str());
  }
  X509Ptr ca = ReadCert(crt);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The fingerprint is the SHA-256 of the whole certificate in its binary form, 32 bytes.
  ASSERT_EQ(X509_digest(ca.get(), EVP_sha256(), md, &len), 1);
  std::string fingerprint;
  for (unsigned int i = 0; i < len; ++i) {
    // Room for a colon, two digits and the closing zero. The first byte has no colon, so the text
    // is 64 digits and 31 colons, 95 characters.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", i ? ":" : "", md[i]);
    fingerprint += hex;
  }

  // Nothing is issued from there, and no new CA is made over it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"workstation", "ws-new", out},
        std::vector<std::string>{"site-ca"}}) {
    const RunResult r = Selvig(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_THAT(r.err, HasSubstr("Selvig move-ca FINGERPRINT")) << args[0];
  }
  // A planted pair (another CA's) or a wrong fingerprint moves nothing.
  std::string wrong = fingerprint;
  // Changes one digit to another valid one. Length and form stay right, so the refusal has to come
  // from the comparison.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  RunResult r = Selvig({"move-ca", wrong});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("is not the one given"));
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.key")), -1);

  r = Selvig({"move-ca", fingerprint});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(root_.ReadFile(std::string(kCA) + "/site-ca.key"), key);
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.key")), 0600);
  // The key must not be left in the gateway's folder after the move, or the CA would still be
  // exposed there.
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/site-ca.key")), -1) << "the old key is gone";
  // The withdrawal of the earlier list stays.
  const std::string old = SerialOf(ReadCert(root_.ReadFile("out/workstation-ws-old.crt")).get());
  // Signing anew starts from the CA's own list, so `old` appears only if the move carried the
  // earlier list over.
  ASSERT_EQ(Selvig({"crl"}).exit_code, 0);
  EXPECT_THAT(RevokedSerials(ca.get(), root_.ReadFile(std::string(kCerts) + "/site-ca.crl"), 30),
              testing::ElementsAre(old));
  EXPECT_EQ(Selvig({"workstation", "ws-new", out}).exit_code, 0);
}

// What the gateway's user can put into its folder, where move-ca looks for an earlier CA:
// a file of a gigabyte is refused unread, a FIFO at once, and Selvig's memory stays small.
TEST_F(SelvigPkiTest, WhatIsPlantedInTheGatewaysFolderIsNotReadPastItsBound) {
  root_.MakeDir(kCerts);
  const std::string crt = root_.Path(std::string(kCerts) + "/site-ca.crt");
  const std::string key = root_.Path(std::string(kCerts) + "/site-ca.key");
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* message;
  } cases[] = {
      {"a gigabyte (sparse)",
       [&] {
         root_.WriteFile(std::string(kCerts) + "/site-ca.crt", "");
         // Sets the size to 2^30 bytes without writing them, so the file takes up hardly any disk
         // space while its size is already over the bound.
         ASSERT_EQ(truncate(crt.c_str(), 1LL << 30), 0);
       },
       "site-ca.crt is larger than 16 MiB"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(crt.c_str(), 0644), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    // The path has to be free, as mkfifo fails on an existing file and the case before has left
    // one there.
    unlink(crt.c_str());
    root_.WriteFile(std::string(kCerts) + "/site-ca.key", "key");
    c.plant();
    // 64 digits have the length of a SHA-256 fingerprint, so the run gets as far as looking at the
    // files.
    const RunResult r = Selvig({"move-ca", std::string(64, 'A')});
    struct rusage usage;
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.what;
    // RUSAGE_CHILDREN gives the peak of the largest child waited for so far in this process, in
    // KiB on Linux. It therefore covers earlier runs too, and the limit is 64 MiB, well below the
    // gigabyte planted.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << c.what << ": KiB at most of any Selvig run";
  }
  EXPECT_NE(Mode(key), -1) << "the old key stays where it was";
  EXPECT_EQ(Mode(root_.Path(std::string(kCA) + "/site-ca.key")), -1) << "nothing moved";
}

// The fragments are matched literally in standard output, so a change to the wording of the help,
// the default lives or the options has to be made here too.
TEST_F(SelvigPkiTest, HelpExplainsEveryCommand) {
  const RunResult r = Selvig({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text : {"Selvig site-ca",
                           "Selvig workstation [--days N] CLIENT_ID [FOLDER]",
                           "Selvig administrator [--days N] NAME [FOLDER]",
                           "clientCAFile",
                           "administrators",
                           "id.txt",
                           "mode 0600",
                           "valid 3 years",
                           "valid 1 year",
                           "valid 10 years",
                           "Selvig server [--owner USER] NAME...",
                           "Selvig revoke CERTIFICATE_FILE|NAME|SERIAL",
                           "Selvig crl",
                           "clientCRLFile",
                           "never writes through a",
                           "Selvig health [--days N] NAME",
                           "Selvig move-ca FINGERPRINT",
                           "Selvig list",
                           "velmor-crl.timer",
                           "issued.json"}) {
    EXPECT_THAT(r.out, HasSubstr(text));
  }
}

}  // namespace
