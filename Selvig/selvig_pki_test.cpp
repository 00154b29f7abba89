// Selvig's site CA and the workstation and administrator certificates issued from it, made
// by the real program as an administrator runs it.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "temp_root.h"

namespace {

using ::testing::HasSubstr;
using velmor::testing::BuildPath;
using velmor::testing::Run;
using velmor::testing::RunResult;
using velmor::testing::TempRoot;

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

constexpr char kCerts[] = "ProgramData/Velmor/certs";

RunResult Selvig(std::vector<std::string> args) {
  args.insert(args.begin(), BuildPath("Selvig/Selvig"));
  return Run(args);
}

Cert ReadCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr), X509_free);
  BIO_free(b);
  return c;
}

Key ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIO_free(b);
  return k;
}

std::string Subject(X509* cert) {
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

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

int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

int ValidDays(X509* cert) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days;
}

class SelvigPkiTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.MakeDir("ProgramData/Velmor"); }
  TempRoot root_;
};

TEST_F(SelvigPkiTest, SiteCAIsMadeOnceAndKeptFromReplacement) {
  const RunResult made = Selvig({"site-ca"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_THAT(made.out, HasSubstr(root_.Path(kCerts) + "/site-ca.crt"));
  const std::string crt = root_.ReadFile(std::string(kCerts) + "/site-ca.crt");
  const std::string key = root_.ReadFile(std::string(kCerts) + "/site-ca.key");
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/site-ca.key")), 0600);
  EXPECT_EQ(Mode(root_.Path(std::string(kCerts) + "/site-ca.crt")), 0644);

  Cert ca = ReadCert(crt);
  ASSERT_NE(ca, nullptr);
  Key ca_key = ReadKey(key);
  ASSERT_NE(ca_key, nullptr);
  EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1) << "self-signed";
  EXPECT_EQ(Subject(ca.get()), "/O=Velmor/CN=Velmor site CA");
  EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_pathlen(ca.get()), 0) << "issues end certificates only";
  EXPECT_TRUE(ValidDays(ca.get()) == 3652 || ValidDays(ca.get()) == 3653);

  const RunResult again = Selvig({"site-ca"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("site-ca.crt už existuje"));
  EXPECT_EQ(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"), crt) << "left as it was";
  EXPECT_EQ(root_.ReadFile(std::string(kCerts) + "/site-ca.key"), key);
}

TEST_F(SelvigPkiTest, IssuedCertificatesNameTheirClientAndRole) {
  ASSERT_EQ(Selvig({"site-ca"}).exit_code, 0);
  Cert ca = ReadCert(root_.ReadFile(std::string(kCerts) + "/site-ca.crt"));
  const std::string out = root_.MakeDir("out");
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
    Cert cert = ReadCert(root_.ReadFile(std::string("out/") + c.file + ".crt"));
    Key key = ReadKey(root_.ReadFile(std::string("out/") + c.file + ".key"));
    ASSERT_NE(cert, nullptr) << c.id;
    ASSERT_NE(key, nullptr) << c.id;
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << c.id;
    X509_NAME* subject = X509_get_subject_name(cert.get());
    EXPECT_EQ(X509_NAME_entry_count(subject), 3) << c.id;
    EXPECT_EQ(NameEntry(subject, NID_organizationName), "Velmor");
    EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), c.unit);
    EXPECT_EQ(NameEntry(subject, NID_commonName), c.id) << "the client id, as UTF-8 text";
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert.get()), X509_get_subject_name(ca.get())), 0);
    EXPECT_EQ(X509_check_ca(cert.get()), 0) << c.id;
    EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_CLIENT));
    EXPECT_GE(ValidDays(cert.get()), c.days_min) << c.id;
    EXPECT_LE(ValidDays(cert.get()), c.days_max) << c.id;

    // It verifies as a TLS client certificate against the site CA, and only against it.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    EXPECT_EQ(X509_verify_cert(ctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 0) << "not self-signed";
  }
}

TEST_F(SelvigPkiTest, RefusalsTable) {
  struct Case {
    bool with_ca;
    std::vector<std::string> args;
    int exit_code;
    const char* message;  // on standard error
  } cases[] = {
      {false, {"workstation", "ws-a1"}, 1, "nemohu načíst certifikační autoritu: open "},
      {true, {"workstation", "abc"}, 1, "neplatné ID klienta \"abc\": musí mít 4 až 36 bajtů"},
      {true, {"workstation", std::string(37, 'x')}, 1, "musí mít 4 až 36 bajtů"},
      {true, {"administrator", " admin"}, 1, "nesmí začínat ani končit mezerou"},
      {true, {"workstation", "ws\n-a"}, 1, "nesmí obsahovat řídicí znaky"},
      {true, {"workstation", "ws-\xff\xfe"}, 1, "musí to být text v UTF-8"},
      {true, {"workstation"}, 2, "wrong number of arguments for workstation"},
      {true, {"site-ca", "extra"}, 2, "wrong number of arguments for site-ca"},
      {true, {"administrator", "a", "b", "c"}, 2, "wrong number of arguments"},
      {true, {"renew"}, 2, "unrecognized argument 'renew'"},
  };
  for (const Case& c : cases) {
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

TEST_F(SelvigPkiTest, AnExpiredSiteCAIssuesNothing) {
  // A CA made in 2014 ended in 2024 (faketime is one of the build packages). Under the
  // address sanitizer libfaketime is preloaded before its runtime, which it must accept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const RunResult made = velmor::testing::Run(
      {"/usr/bin/faketime", "2014-06-01 12:00:00", BuildPath("Selvig/Selvig"), "site-ca"}, "",
      {{"ASAN_OPTIONS", std::string(asan == nullptr ? "" : asan) + ":verify_asan_link_order=0"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const RunResult r = Selvig({"workstation", "ws-late", root_.MakeDir("out")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("site-ca.crt už neplatí"));
  EXPECT_EQ(Mode(root_.Path("out/workstation-ws-late.crt")), -1) << "nothing written";
}

TEST_F(SelvigPkiTest, HelpExplainsEveryCommand) {
  const RunResult r = Selvig({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* text :
       {"Selvig site-ca", "Selvig workstation CLIENT_ID [FOLDER]",
        "Selvig administrator NAME [FOLDER]", "clientCAFile", "administrators", "id.txt",
        "mode 0600", "valid 3 years", "valid 1 year", "valid 10 years"}) {
    EXPECT_THAT(r.out, HasSubstr(text));
  }
}

}  // namespace
