/*
 * Checks the export from its helpers up to ResultExport, against real files, real child processes
 * and an HTTP or HTTPS server on loopback. The plain tests cover filtering, the URL, base64 and
 * the program's log lines. ExportTest calls the export functions directly with a configuration and
 * templates in a temporary folder. ResultExportTest builds on it with an App, a Receiver and a
 * FakeFlow, so that approval and closing run through the configured outputs. Tests change the
 * configuration, a template or the receiver's status first, and then compare what arrived, what
 * lies on disk and which error came back.
 */
#include "core/export/export.h"

#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/errors.h"
#include "core/refusal_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/testing/test_certs.h"
#include "support/memory.h"
#include "support/temp_root.h"
#include "velmor/files.h"

namespace mirvex {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A receiving system on loopback: answers every POST with `status` after `delay` and
// keeps what it received.
class Receiver {
 public:
  // What the tests compare of one POST; `path` holds the request target, so a query string is part
  // of it.
  struct Request {
    std::string path, body, contentType;
  };

  // Plain HTTP, or HTTPS with the PEM files `certFile` and `keyFile`.
  explicit Receiver(const std::string& host = "127.0.0.1", const std::string& certFile = "",
                    const std::string& keyFile = "")
      : server_(certFile.empty()
                    ? std::make_unique<httplib::Server>()
                    : std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    // The delay is spent before the lock is taken, so requests() stays usable while an answer is
    // held back. The request is recorded before the answer goes out, so a client that has its
    // answer finds the request in the list.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      std::lock_guard lock(mu_);
      requests_.push_back({req.target, req.body, req.get_header_value("Content-Type")});
      res.status = status;
    });
    // Binding happens in the constructor's own thread, so port() is known before the server thread
    // starts to listen and a test can build its URL at once.
    port_ = server_->bind_to_any_port(host);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the server runs would be lost, and the join below would wait forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The join has to happen here, in the body: the handler uses `mu_` and `requests_`, which are
  // destroyed before `thread_`, and destroying a thread that is still joinable ends the process.
  ~Receiver() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can go through it while the server thread
  // adds more.
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Atomic because a test changes it while the server is running, and the handler reads it on
  // another thread.
  std::atomic<int> status{200};
  std::chrono::milliseconds delay{0};

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

// Only the nine permission bits are returned. A path that cannot be examined gives -1, which
// equals no mode, so a missing file fails the comparison.
int fileMode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Every test starts from this record. The quotation marks in the given name show whether a
// template escapes its values, the non-ASCII letters whether UTF-8 survives, and the two pictures
// decode to short words that are easy to compare.
tCZeDokladyResult sampleResult() {
  tCZeDokladyResult r;
  r.Portrait = "UE9SVFJBSVQ=";  // "PORTRAIT"
  r.FamilyName = "Nováková";
  r.GivenName = "Jana \"Janička\"";
  r.SignatureUsualMark = "U0lHTg==";  // "SIGN"
  r.AgeOver18 = "true";
  r.IssuingStateCode = "CZE";
  r.DocumentClassCode = "ID";
  r.Timestamp = 1735689600;
  r.TriggerID = "abc123";
  r.Action = "confirm";
  return r;
}

TEST(FilteredData, KeepsOnlyAttributesForProcessing) {
  // The modes lie on both sides of the threshold: 3 and kModeProcess keep the value, while
  // kModeCheck, kModeNone and the negative -2 empty it. The last five expectations cover fields
  // that have no mode and must come through unchanged.
  tCZDataset dataset;
  dataset.FamilyName = kModeCheck;
  dataset.GivenName = kModeProcess;
  dataset.Portrait = 3;
  dataset.SignatureUsualMark = -2;
  dataset.AgeOver18 = kModeNone;
  const tCZeDokladyResult out = filteredData(sampleResult(), dataset);
  EXPECT_EQ(out.FamilyName, "");
  EXPECT_EQ(out.GivenName, "Jana \"Janička\"");
  EXPECT_EQ(out.Portrait, "UE9SVFJBSVQ=");
  EXPECT_EQ(out.SignatureUsualMark, "");
  EXPECT_EQ(out.AgeOver18, "");
  EXPECT_EQ(out.IssuingStateCode, "CZE");
  EXPECT_EQ(out.DocumentClassCode, "ID");
  EXPECT_EQ(out.Timestamp, 1735689600);
  EXPECT_EQ(out.TriggerID, "abc123");
  EXPECT_EQ(out.Action, "confirm");
}

TEST(ExportURL, PlaceholdersOnlyInTerminalServerMode) {
  setenv("MIRVEX_TEST_CLIENT", "TC7", 1);
  setenv("MIRVEX_TEST_ODD", "a/b?c d", 1);
  struct Case {
    std::string variable;
    std::string url;
    std::string want;
  };
  // The first case names no variable, so the placeholders stay as they are. In the second, "{VTI}"
  // occurs twice and both places are filled. The last names a variable that is not set, which
  // leaves an empty path step.
  const Case cases[] = {
      {"", "http://h/{VTI}/{ClientIdentification}", "http://h/{VTI}/{ClientIdentification}"},
      {"MIRVEX_TEST_CLIENT", "http://h/{VTI}/x?c={ClientIdentification}&d={VTI}",
       "http://h/TC7/x?c=TC7&d=TC7"},
      {"MIRVEX_TEST_ODD", "http://h/{VTI}", "http://h/a%2Fb%3Fc%20d"},
      {"MIRVEX_TEST_UNSET", "http://h/{VTI}", "http://h/"},
  };
  for (const Case& c : cases) {
    tConfig config;
    config.ts = !c.variable.empty();
    config.tsClientIdentification = c.variable;
    config.APIClientURL = c.url;
    EXPECT_EQ(exportURL(config), c.want) << c.variable;
  }
}

TEST(Base64, StrictStandardDecoding) {
  struct Case {
    std::string in;
    std::string want;  // or the error
    bool ok;
  };
  // The error cases fix which byte is named. In "U0l=Tg==" the '=' at byte 3 is outside the last
  // group, so it is no padding but an illegal character. In "U0lHTg==YWJj" the padding at byte 6
  // is refused for the same reason, as four more characters follow.
  const Case cases[] = {
      {"", "", true},
      {"UE9SVFJBSVQ=", "PORTRAIT", true},
      {"U0lHTg==", "SIGN", true},
      {"YWJj", "abc", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"U0lHTg", "illegal base64 data at input byte 6", false},
      {"U0lH Tg==", "illegal base64 data at input byte 4", false},
      {"U0l=Tg==", "illegal base64 data at input byte 3", false},
      {"-_-_", "illegal base64 data at input byte 0", false},
      {"U0lHTg==YWJj", "illegal base64 data at input byte 6", false},
      {"not base64!", "illegal base64 data at input byte 3", false},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::string> out = decodeBase64Strict(c.in);
    // ASSERT and not EXPECT: the next line reads the value when `c.ok` is set, which must not
    // happen on an error status.
    ASSERT_EQ(out.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *out : std::string(out.status().message()), c.want) << c.in;
  }
}

class ExportTest : public ::testing::Test {
 protected:
  // None of the three target folders exists yet, so the tests also show that the export makes
  // them. The templates are written anew for each test, which lets a test break or delete them.
  void SetUp() override {
    dataDir_ = root_.MakeDir("data");
    root_.WriteFile("data/templateAPI.tmpl",
                    "{\"given\": {{printf \"%q\" .GivenName}}, \"action\": \"{{.Action}}\"}");
    root_.WriteFile("data/templateFile.tmpl", "{{.FamilyName}};{{.Action}};{{.TriggerID}}");
    config_.APIClientTimeout = 5;
    // Two missing levels, so making only the last folder would not be enough.
    config_.FileExportPath = root_.Path("out/deeper/result.txt");
    config_.FileExportPathPhoto = root_.Path("photo/p.jpg");
    config_.FileExportPathSignature = root_.Path("sign/s.png");
  }

  velmor::testing::TempRoot root_;
  std::string dataDir_;
  tConfig config_;
};

TEST_F(ExportTest, PostsTheRenderedBody) {
  Receiver receiver;
  config_.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/api?x=1", receiver.port());
  ASSERT_TRUE(eDokladyExportAPI(config_, dataDir_, sampleResult()).ok());
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query string must arrive with the path, and the given name below must arrive quoted and
  // escaped by the template's printf "%q".
  EXPECT_EQ(requests[0].path, "/api?x=1");
  EXPECT_EQ(requests[0].body, "{\"given\": \"Jana \\\"Janička\\\"\", \"action\": \"confirm\"}");
  EXPECT_EQ(requests[0].contentType, "application/json; charset=utf-8");
}

TEST_F(ExportTest, HttpFailures) {
  Receiver receiver;
  config_.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/", receiver.port());

  // 201 is a success in HTTP but not for this export, which accepts 200 alone.
  receiver.status = 201;
  EXPECT_EQ(eDokladyExportAPI(config_, dataDir_, sampleResult()).message(),
            "QV service error: 201");
  receiver.status = 500;
  EXPECT_EQ(eDokladyExportAPI(config_, dataDir_, sampleResult()).message(),
            "QV service error: 500");

  receiver.status = 200;
  // The receiver answers 200 again but only after 2.5 seconds, against a limit of 1 second, so the
  // time limit is what makes this export fail. The message then has the form of a request failure
  // and not of a status.
  receiver.delay = std::chrono::milliseconds(2500);
  config_.APIClientTimeout = 1;
  EXPECT_THAT(std::string(eDokladyExportAPI(config_, dataDir_, sampleResult()).message()),
              StartsWith(absl::StrFormat("Post \"%s\": ", config_.APIClientURL)));

  config_.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/", velmor::testing::FreePort());
  EXPECT_THAT(std::string(eDokladyExportAPI(config_, dataDir_, sampleResult()).message()),
              StartsWith("Post \"http://127.0.0.1:"));

  // The URL still points at the address that just failed, yet the error is the template's:
  // rendering comes before the request, so a bad template never gets as far as the network. The
  // three steps fail in turn: execution, parsing, reading.
  root_.WriteFile("data/templateAPI.tmpl", "{{.Nope}}");
  EXPECT_THAT(std::string(eDokladyExportAPI(config_, dataDir_, sampleResult()).message()),
              HasSubstr("can't evaluate field Nope"));
  root_.WriteFile("data/templateAPI.tmpl", "{{if}}");
  EXPECT_THAT(std::string(eDokladyExportAPI(config_, dataDir_, sampleResult()).message()),
              StartsWith("template: template:1:"));
  EXPECT_EQ(unlink(root_.Path("data/templateAPI.tmpl").c_str()), 0);
  EXPECT_THAT(std::string(eDokladyExportAPI(config_, dataDir_, sampleResult()).message()),
              HasSubstr("templateAPI.tmpl: No such file"));
}

// The export speaks HTTP or HTTPS only: another scheme is a wrong address, and nothing is
// read or sent through it.
TEST_F(ExportTest, AnAddressThatIsNotHTTPIsRefused) {
  // The file URL names a file that exists, so a missing file cannot be the cause of the error. The
  // error kind and the "Post" prefix show that the request failed and was not answered with an odd
  // status.
  for (const std::string& url :
       {"file://" + root_.Path("data/templateFile.tmpl"), std::string("ftp://127.0.0.1:1/")}) {
    config_.APIClientURL = url;
    const absl::Status s = eDokladyExportAPI(config_, dataDir_, sampleResult());
    EXPECT_EQ(ErrorKindOf(s), ErrorKind::kExportBadURL) << url << ": " << s;
    EXPECT_THAT(std::string(s.message()), StartsWith(absl::StrFormat("Post \"%s\": ", url)));
  }
}

// The receiver's TLS certificate is verified: against the system's roots, or against
// api_client_ca_file alone when it is set.
TEST_F(ExportTest, ReceiverCertificateIsVerifiedAgainstTheConfiguredFile) {
  namespace t = mtls::testing;
  // Copies the certificate out as PEM and returns the path. The callers pass the pointer of a
  // temporary, which lives until the end of their statement, long enough for this copy.
  const auto writeCert = [&](const std::string& name, X509* cert) {
    root_.WriteFile(name, t::CertPem(cert));
    return root_.Path(name);
  };
  // A receiver with a self-signed certificate for 127.0.0.1, and one whose certificate a
  // site CA issued.
  velmor::EvpPkeyPtr selfKey = t::MakeECKey();
  t::CertSpec selfSpec = t::Spec({"receiver"});
  // The URL holds the address and no host name, so the certificate must list that address for the
  // check of the name to pass.
  selfSpec.ip_addresses = {"127.0.0.1"};
  const std::string selfCert = writeCert("self.crt", t::MakeCert(selfSpec, selfKey.get()).get());
  root_.WriteFile("self.key", t::KeyPem(selfKey.get()));

  velmor::EvpPkeyPtr caKey = t::MakeECKey();
  t::CertSpec caSpec = t::Spec({"Site CA"});
  caSpec.ca = true;
  velmor::X509Ptr ca = t::MakeCert(caSpec, caKey.get());
  const std::string caCert = writeCert("ca.crt", ca.get());
  velmor::EvpPkeyPtr issuedKey = t::MakeECKey();
  // Built from the same specification as the self-signed certificate, so the two differ in key and
  // issuer only and a different result comes from the trust decision, not from the name.
  const std::string issuedCert =
      writeCert("issued.crt", t::MakeCert(selfSpec, issuedKey.get(), ca.get(), caKey.get()).get());
  root_.WriteFile("issued.key", t::KeyPem(issuedKey.get()));
  // A certificate for another name, trusted through the file: the name still counts.
  velmor::EvpPkeyPtr otherKey = t::MakeECKey();
  t::CertSpec otherSpec = t::Spec({"receiver"});
  // Lists a DNS name but not 127.0.0.1. As this certificate is its own trust file in the table
  // below, a refusal can come only from the name check.
  otherSpec.dns_names = {"receiver.example"};
  const std::string otherCert =
      writeCert("other.crt", t::MakeCert(otherSpec, otherKey.get()).get());
  root_.WriteFile("other.key", t::KeyPem(otherKey.get()));

  // This text and the one below repeat the two hints of trustHint word for word; a change there
  // has to be made here too.
  const std::string notTrusted =
      " (the receiver's certificate is not trusted: set api_client_ca_file to the CA or "
      "certificate file of the receiver)";
  const auto checkedAgainst = [](const std::string& file) {
    return absl::StrFormat(
        " (the receiver's certificate was checked against api_client_ca_file "
        "\"%s\")",
        file);
  };
  struct Case {
    const char* what;
    std::string serverCert, serverKey, caFile;
    std::string errorEnd;  // empty: the export succeeds
  } cases[] = {
      {"self-signed, no file", selfCert, root_.Path("self.key"), "", notTrusted},
      {"self-signed, its own certificate", selfCert, root_.Path("self.key"), selfCert, ""},
      {"issued by the site CA, the CA", issuedCert, root_.Path("issued.key"), caCert, ""},
      {"issued by the site CA, the certificate itself", issuedCert, root_.Path("issued.key"),
       issuedCert, ""},
      {"issued by the site CA, no file", issuedCert, root_.Path("issued.key"), "", notTrusted},
      {"self-signed, another certificate", selfCert, root_.Path("self.key"), caCert,
       checkedAgainst(caCert)},
      {"trusted, but for another name", otherCert, root_.Path("other.key"), otherCert,
       checkedAgainst(otherCert)},
      {"missing file", selfCert, root_.Path("self.key"), root_.Path("missing.crt"),
       checkedAgainst(root_.Path("missing.crt"))},
  };
  // A new receiver for each case, as the certificate is fixed when the server is built. It also
  // starts with an empty request list, so the counts below belong to this case alone.
  for (const Case& tc : cases) {
    Receiver receiver("127.0.0.1", tc.serverCert, tc.serverKey);
    config_.APIClientURL = absl::StrFormat("https://127.0.0.1:%d/api", receiver.port());
    config_.APIClientCAFile = tc.caFile;
    const absl::Status s = eDokladyExportAPI(config_, dataDir_, sampleResult());
    if (tc.errorEnd.empty()) {
      EXPECT_TRUE(s.ok()) << tc.what << ": " << s;
      EXPECT_EQ(receiver.requests().size(), 1u) << tc.what;
    } else {
      EXPECT_THAT(std::string(s.message()),
                  StartsWith(absl::StrFormat("Post \"%s\": ", config_.APIClientURL)))
          << tc.what;
      EXPECT_THAT(std::string(s.message()), ::testing::EndsWith(tc.errorEnd)) << tc.what;
      // A refused certificate ends the TLS handshake before any HTTP data are sent, so the record
      // must not have reached the receiver.
      EXPECT_TRUE(receiver.requests().empty()) << tc.what;
    }
  }
}

TEST_F(ExportTest, FallsBackFromIPv4ToTheRequestedFamily) {
  Receiver receiver("::1");
  ASSERT_GT(receiver.port(), 0);
  // An IPv6 address in the URL cannot be used by the first, IPv4-only attempt, so the success must
  // come from the second one. The single request below shows that the first attempt delivered
  // nothing.
  config_.APIClientURL = absl::StrFormat("http://[::1]:%d/v6", receiver.port());
  ASSERT_TRUE(eDokladyExportAPI(config_, dataDir_, sampleResult()).ok());
  ASSERT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(receiver.requests()[0].path, "/v6");
}

TEST_F(ExportTest, WritesTheDocumentAndThePictures) {
  ASSERT_TRUE(eDokladyExportFile(config_, dataDir_, sampleResult()).ok());
  EXPECT_EQ(root_.ReadFile("out/deeper/result.txt"), "Nováková;confirm;abc123");
  EXPECT_EQ(root_.ReadFile("photo/p.jpg"), "PORTRAIT");
  EXPECT_EQ(root_.ReadFile("sign/s.png"), "SIGN");
  for (const char* file : {"out/deeper/result.txt", "photo/p.jpg", "sign/s.png"}) {
    // The mode comes from configExportFileMode, as no FileExportMode has been set up to here, and
    // it applies to the pictures as well as to the document.
    EXPECT_EQ(fileMode(root_.Path(file)), 0600) << file << ": citizen data, the clerk's only";
  }
  EXPECT_EQ(fileMode(root_.Path("out/deeper")), 0755);

  // A record without pictures replaces the document and leaves the older pictures; a
  // configured mode opens the new document to the receiving program.
  tCZeDokladyResult closing;
  // Everything but the action is empty, so the document becomes ";cancel;" and both picture steps
  // are skipped.
  closing.Action = "cancel";
  config_.FileExportMode = "0640";
  ASSERT_TRUE(eDokladyExportFile(config_, dataDir_, closing).ok());
  EXPECT_EQ(root_.ReadFile("out/deeper/result.txt"), ";cancel;");
  EXPECT_EQ(fileMode(root_.Path("out/deeper/result.txt")), 0640);
  EXPECT_EQ(root_.ReadFile("photo/p.jpg"), "PORTRAIT");
  EXPECT_EQ(root_.ReadFile("sign/s.png"), "SIGN");
}

TEST_F(ExportTest, FileFailuresStopAtTheFailingStep) {
  // Used as a folder in several paths below. Making a folder there must fail because the name
  // already belongs to an ordinary file.
  root_.WriteFile("blocker", "a file where a folder should be");
  struct Case {
    std::string name;
    std::function<void(tConfig*, tCZeDokladyResult*)> change;
    std::string error;
    bool documentWritten;
  };
  // The cases follow the order of the steps in writeExportFiles. Up to the write of the document
  // nothing may be left behind; from the portrait on the document must already be there, since
  // earlier output stays when a later step fails.
  const Case cases[] = {
      {"no path", [](tConfig* c, tCZeDokladyResult*) { c->FileExportPath.clear(); },
       "missingFileExportPath", false},
      {"folder is a file",
       [this](tConfig* c, tCZeDokladyResult*) { c->FileExportPath = root_.Path("blocker/x"); },
       "fileExportPathNotExists", false},
      {"template missing",
       [this](tConfig*, tCZeDokladyResult*) {
         unlink(root_.Path("data/templateFile.tmpl").c_str());
       },
       "templateFileRead: open ", false},
      {"template broken",
       [this](tConfig*, tCZeDokladyResult*) {
         root_.WriteFile("data/templateFile.tmpl", "{{end}}");
       },
       "templateFileNew: template: template:1: unexpected {{end}}", false},
      {"template fails",
       [this](tConfig*, tCZeDokladyResult*) {
         // The template parses, as the position is checked only on execution: the family name has
         // 10 bytes in UTF-8, so position 99 does not exist. This separates "templateFileExecute"
         // from "templateFileNew".
         root_.WriteFile("data/templateFile.tmpl", "{{index .FamilyName 99}}");
       },
       "templateFileExecute: template: template:1:", false},
      {"document not writable",
       [this](tConfig* c, tCZeDokladyResult*) { c->FileExportPath = root_.MakeDir("adir"); },
       "fileExportWrite: rename ", false},
      {"portrait not base64", [](tConfig*, tCZeDokladyResult* r) { r->Portrait = "%%%"; },
       "portraitDecode: illegal base64 data at input byte 0", true},
      {"photo folder is a file",
       [this](tConfig* c, tCZeDokladyResult*) { c->FileExportPathPhoto = root_.Path("blocker/p"); },
       "photoExportPathNotExists: ", true},
      {"signature not base64",
       [](tConfig*, tCZeDokladyResult* r) { r->SignatureUsualMark = "U0lHTg"; },
       "signatureDecode: illegal base64 data at input byte 6", true},
      {"signature folder is a file",
       [this](tConfig* c, tCZeDokladyResult*) {
         c->FileExportPathSignature = root_.Path("blocker/s");
       },
       "signatureExportPathNotExists: ", true},
      {"signature not writable",
       [this](tConfig* c, tCZeDokladyResult*) {
         // The target is itself a folder, so the folder above it exists and decoding works, but
         // the final rename cannot replace a folder with a file.
         c->FileExportPathSignature = root_.MakeDir("sdir");
       },
       "signatureExportWrite: rename ", true},
  };
  for (const Case& c : cases) {
    // Some cases break or delete the template, and some leave a document behind. Both are put back
    // first, otherwise the check for the document would see the result of the case before.
    root_.WriteFile("data/templateFile.tmpl", "{{.FamilyName}};{{.Action}};{{.TriggerID}}");
    unlink(root_.Path("out/deeper/result.txt").c_str());
    tConfig config = config_;
    tCZeDokladyResult record = sampleResult();
    c.change(&config, &record);
    const absl::Status s = eDokladyExportFile(config, dataDir_, record);
    EXPECT_THAT(std::string(s.message()), StartsWith(c.error)) << c.name;
    EXPECT_EQ(velmor::FileExists(root_.Path("out/deeper/result.txt")), c.documentWritten) << c.name;
  }
}

TEST_F(ExportTest, StartsTheExternalProgramWithoutWaiting) {
  const std::string marker = root_.Path("marker file");
  config_.FileExternalApp = "/bin/cp";
  // The marker's name contains a space, so the program gets the right two arguments only if the
  // quotation marks in the line are honoured.
  config_.FileExternalAppArgs = absl::StrFormat("\"%s\" \"%s\"", config_.FileExportPath, marker);
  ASSERT_TRUE(eDokladyExportFile(config_, dataDir_, sampleResult()).ok());
  const std::string want = "Nováková;confirm;abc123";
  // The program runs on after the export has returned: wait for its copy to be complete.
  for (int i = 0; i < 200 && velmor::ReadFile(marker).value_or("") != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(velmor::ReadFile(marker).value_or(""), want);
}

TEST(ExternalApp, LogsItsOutcome) {
  velmor::testing::TempRoot root;
  root.WriteFile("bin/where", "#!/bin/sh\npwd\n");
  chmod(root.Path("bin/where").c_str(), 0755);
  struct Case {
    std::string program;
    std::string args;
    std::string log;
  };
  // The log line depends on two things, how the program ended and whether it wrote to standard
  // error. Exit code 3 gives "externalAppWait", a good end with a warning "externalApp", and a
  // good end without one "externalAppOutput". The case with cat would hang if standard input were
  // left open, and the script prints its working folder, which must be its own.
  const Case cases[] = {
      {"printf", "\"[%s]\" \"a path with spaces\" plain",
       "externalAppOutput: [a path with spaces][plain]"},
      {"/bin/sh", "-c \"echo out; echo err >&2; exit 3\"", "externalAppWait: err\n, out: out\n"},
      {"/bin/sh", "-c \"echo out; echo warn >&2\"", "externalApp: warn\n, out: out\n"},
      {"/bin/sh", "-c \"cat; echo read-nothing\"", "externalAppOutput: read-nothing\n"},
      {root.Path("bin/where"), "", "externalAppOutput: " + root.Path("bin") + "\n"},
      {root.Path("bin/missing"), "",
       "externalAppStart: start " + root.Path("bin/missing") + ": No such file or directory"},
      {"no-such-program-here", "", "externalAppStart: start no-such-program-here: No such file"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // Called directly and not through startExternalApp, so it returns after the program has ended
    // and the log line is inside the captured text.
    runExternalApp(c.program, c.args);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(c.log))
        << c.program << " " << c.args;
  }
}

// The example templates shipped in Mirvex/data render valid JSON that reads back as the
// exported values, also for awkward characters and for the closing export.
TEST(ShippedTemplates, RenderValidJson) {
  velmor::testing::TempRoot root;
  const std::string dataDir = MIRVEX_DATA_DIR;
  tCZeDokladyResult awkward = sampleResult();
  // The quotation marks and the backslash would end or distort a JSON string if the template did
  // not escape them. The address below adds a line break, a tab, HTML characters and a character
  // outside the basic plane.
  awkward.FamilyName = "O'Brien \"Jr.\" \\ Dvořák";
  awkward.ResidentAddress = "Line 1\nLine 2\t<b>&</b> 😀";
  tCZeDokladyResult closing;
  closing.Action = "cancel";
  closing.TriggerID = "abc123";
  closing.Timestamp = 1735732801;
  for (const tCZeDokladyResult& record : {awkward, closing}) {
    tConfig config;
    config.FileExportPath = root.Path("out.json");
    ASSERT_TRUE(eDokladyExportFile(config, dataDir, record).ok());
    // The last argument turns exceptions off, so invalid JSON gives a discarded value and the next
    // line can print the text that failed.
    const auto file = nlohmann::json::parse(root.ReadFile("out.json"), nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << root.ReadFile("out.json");
    EXPECT_EQ(file["person"]["family_name"], record.FamilyName);
    EXPECT_EQ(file["person"]["resident_address"], record.ResidentAddress);
    EXPECT_EQ(file["trigger_id"], record.TriggerID);
    EXPECT_EQ(file["action"], record.Action);
    EXPECT_EQ(file["timestamp"], record.Timestamp);
    // The document carries only a flag for the portrait, while the HTTP body further down carries
    // the portrait itself. For the closing record the flag has to be false.
    EXPECT_EQ(file["portrait_exported"], !record.Portrait.empty());

    Receiver receiver;
    config.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/", receiver.port());
    config.APIClientTimeout = 5;
    ASSERT_TRUE(eDokladyExportAPI(config, dataDir, record).ok());
    ASSERT_EQ(receiver.requests().size(), 1u);
    const auto body = nlohmann::json::parse(receiver.requests()[0].body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << receiver.requests()[0].body;
    EXPECT_EQ(body["family_name"], record.FamilyName);
    EXPECT_EQ(body["resident_address"], record.ResidentAddress);
    EXPECT_EQ(body["portrait"], record.Portrait);
    EXPECT_EQ(body["action"], record.Action);
    EXPECT_EQ(body["timestamp"], record.Timestamp);
  }
}

// The flow's state as the export sees it.
struct FakeFlow {
  std::mutex mu;
  tCZeDokladyResult results;
  tCZDataset dataset;
  std::string triggerID;
  int resets = 0;

  // The functions keep a pointer to this object, so it has to outlive the ResultExport built from
  // them.
  ResultExport::Source source() {
    return {[this] {
              std::lock_guard lock(mu);
              return std::make_pair(results, dataset);
            },
            [this](const tCZeDokladyResult& r) {
              std::lock_guard lock(mu);
              // Only the results are replaced here; the dataset and the trigger identifier stay. A
              // test can therefore close twice and still expect the same identifier.
              results = r;
              ++resets;
            },
            [this] {
              std::lock_guard lock(mu);
              return triggerID;
            }};
  }
};

class ResultExportTest : public ExportTest {
 protected:
  void SetUp() override {
    // The base class goes first: it writes the templates that are copied into the App's data
    // folder below and fills in the paths taken over from `config_`.
    ExportTest::SetUp();
    app_ = std::make_unique<App>(App::Options{});
    ASSERT_TRUE(velmor::MakeDirs(app_->dataDir(), 0755).ok());
    for (const char* name : {"templateAPI.tmpl", "templateFile.tmpl"}) {
      ASSERT_TRUE(velmor::WriteFileAtomic(absl::StrCat(app_->dataDir(), "/", name),
                                          root_.ReadFile(std::string("data/") + name), 0644)
                      .ok());
    }
    tConfig config = configDefaults(app_->dataDir());
    config.CZServerURL = "127.0.0.1:1";
    config.APIClient = true;
    // The receiver is a member and already runs when SetUp starts, so its port can go into the
    // configuration.
    config.APIClientURL = absl::StrFormat("http://127.0.0.1:%d/in", receiver_.port());
    config.FileExport = true;
    config.FileExportPath = config_.FileExportPath;
    config.FileExportPathPhoto = config_.FileExportPathPhoto;
    config.FileExportPathSignature = config_.FileExportPathSignature;
    // No external program by default, so a test that wants one has to name it and the others start
    // no process.
    config.FileExternalApp.clear();
    setConfig(config);
    flow_.results = sampleResult();
    // Three modes are set and the rest keep their defaults. The family name is checked only and
    // must not leave the flow, while the given name and the portrait may.
    flow_.dataset.FamilyName = kModeCheck;
    flow_.dataset.GivenName = kModeProcess;
    flow_.dataset.Portrait = kModeProcess;
    flow_.triggerID = "abc123";
  }

  // A failed ASSERT in a helper returns from the helper only; the failure is recorded, but the
  // calling test runs on.
  void setConfig(tConfig config) { ASSERT_TRUE(app_->setConfig(std::move(config)).ok()); }

  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& r : receiver_.requests()) out.push_back(r.body);
    return out;
  }

  Receiver receiver_;
  std::unique_ptr<App> app_;
  FakeFlow flow_;
};

TEST_F(ResultExportTest, ApprovalThenCloseExportsOnce) {
  ResultExport exporter(app_.get(), flow_.source());
  ASSERT_TRUE(exporter.ExportData().ok());
  EXPECT_TRUE(exporter.dataExported());
  EXPECT_EQ(bodies(), std::vector<std::string>{
                          "{\"given\": \"Jana \\\"Janička\\\"\", \"action\": \"confirm\"}"});
  // The family name was only for checking.
  EXPECT_EQ(root_.ReadFile("out/deeper/result.txt"), ";confirm;abc123");
  EXPECT_EQ(root_.ReadFile("photo/p.jpg"), "PORTRAIT");
  // The dataset sets no mode for the signature, so filtering empties it and the file is not
  // written although a path is configured.
  EXPECT_FALSE(velmor::FileExists(root_.Path("sign/s.png")));

  tConfig config = *app_->config();
  // With this switch both routes would send a closing export, so the unchanged request count and
  // document below can come only from the earlier approval. The reset must run all the same, and
  // it has to remove the given name from the flow.
  config.APIClientExportEmpty = true;
  setConfig(config);
  exporter.exportEmpty();
  EXPECT_FALSE(exporter.dataExported());
  EXPECT_EQ(receiver_.requests().size(), 1u);
  EXPECT_EQ(root_.ReadFile("out/deeper/result.txt"), ";confirm;abc123");
  EXPECT_EQ(flow_.resets, 1);
  EXPECT_EQ(flow_.results.Action, "cancel");
  EXPECT_EQ(flow_.results.GivenName, "");
}

TEST_F(ResultExportTest, CloseAfterARejectionSendsTheCancelOnly) {
  // The file route runs in both rounds, the HTTP route only in the second. That is why a single
  // body is expected after the loop and not two.
  for (bool exportEmpty : {false, true}) {
    tConfig config = *app_->config();
    config.APIClientExportEmpty = exportEmpty;
    setConfig(config);
    ResultExport exporter(app_.get(), flow_.source());
    // Taken before the call as a lower bound, since the record is stamped with the current time in
    // whole seconds.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    exporter.exportEmpty();
    EXPECT_EQ(root_.ReadFile("out/deeper/result.txt"), ";cancel;abc123");
    EXPECT_GE(flow_.results.Timestamp, before);
    EXPECT_EQ(flow_.results.TriggerID, "abc123");
    EXPECT_EQ(flow_.results.Portrait, "");
  }
  EXPECT_EQ(bodies(), std::vector<std::string>{"{\"given\": \"\", \"action\": \"cancel\"}"});
  EXPECT_FALSE(velmor::FileExists(root_.Path("photo/p.jpg")));
}

TEST_F(ResultExportTest, AFailedPostSkipsTheFilesAndTheCloseStillExports) {
  // The HTTP route comes first, so its failure has to end the approval before a file is written.
  // The flag stays false, and this is what lets the later close send its "cancel".
  receiver_.status = 201;
  ResultExport exporter(app_.get(), flow_.source());
  EXPECT_EQ(exporter.ExportData().message(), "QV service error: 201");
  EXPECT_FALSE(exporter.dataExported());
  EXPECT_FALSE(velmor::FileExists(root_.Path("out/deeper/result.txt")));

  tConfig config = *app_->config();
  config.FileExportPath.clear();  // the file route fails; the HTTP route still runs
  config.APIClientExportEmpty = true;
  setConfig(config);
  receiver_.status = 200;
  ::testing::internal::CaptureStderr();
  exporter.exportEmpty();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("eDokladyExportFile: missingFileExportPath"));
  // The rejected approval counts as well: the receiver keeps each request, whatever status it
  // answers.
  EXPECT_EQ(receiver_.requests().size(), 2u);
  EXPECT_EQ(bodies().back(), "{\"given\": \"\", \"action\": \"cancel\"}");
}

// A configuration file that another local user could have written is not used at all: its
// program is not started, its routes stay off and the clerk sees a toast naming the file.
// Her next save goes to her own folder, and from there the same program runs.
TEST_F(ResultExportTest, ConfigurationOthersCouldWriteIsNotUsed) {
  const std::string configFile = app_->dataDir() + "/config.json";
  const std::string ownCopy = root_.Path("home/Velmor/config.json");
  const std::string refused = root_.Path("refused"), started = root_.Path("started");
  // Starts from the configuration in force at the time of the call. After the refused load these
  // are the defaults, so the second call adds the program to them and takes over nothing from the
  // refused file.
  const auto setProgram = [&](const std::string& marker) {
    tConfig config = *app_->config();
    config.APIClient = false;
    config.FileExport = true;
    config.FileExternalApp = "/bin/cp";
    config.FileExternalAppArgs = absl::StrFormat("\"%s\" \"%s\"", config.FileExportPath, marker);
    setConfig(config);
  };
  // Each entry makes the given file foreign in its own way and returns 0 when that worked. The
  // whole sequence runs once for each of them.
  for (const auto& makeForeign : testing::Strangers()) {
    testing::RecordingEvents events;
    app_->setEventSink(&events);
    setProgram(refused);
    ASSERT_EQ(makeForeign(configFile), 0);
    // A refused configuration is no load error: the call succeeds with the defaults, and the
    // refusal shows only in the event checked below.
    ASSERT_TRUE(app_->configLoad().ok());
    EXPECT_EQ(*app_->config(), [&] {
      tConfig defaults = configDefaults(app_->dataDir());
      // Taken from the loaded configuration itself, so this one field cannot cause a difference
      // and all the others are compared with the defaults.
      defaults.CZVirtualService = app_->config()->CZVirtualService;
      return defaults;
    }());
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_THAT(events.seen[0], StartsWith("backendError [\"" + configFile + " not used: "));
    EXPECT_THAT(events.seen[0], HasSubstr("\"kind\":\"fileUntrusted\""));
    ResultExport refusedExport(app_.get(), flow_.source());
    // The approval succeeds because an output that is switched off returns ok, and the missing
    // document shows that the refused settings had no effect.
    ASSERT_TRUE(refusedExport.ExportData().ok());
    EXPECT_FALSE(velmor::FileExists(root_.Path("out/deeper/result.txt")));

    // Taken back: saved to her own folder, read from there, the toast gone.
    setProgram(started);
    ASSERT_TRUE(velmor::FileExists(ownCopy));
    ASSERT_TRUE(app_->configLoad().ok());
    EXPECT_EQ(app_->config()->FileExternalApp, "/bin/cp");
    // Still the one event from the first load, so loading from her own folder raised no new one.
    EXPECT_EQ(events.seen.size(), 1u) << events.seen.back();
    ResultExport exporter(app_.get(), flow_.source());
    ASSERT_TRUE(exporter.ExportData().ok());
    // The program runs in a detached thread, so its file may appear after ExportData has returned;
    // the loop gives it up to 10 seconds.
    for (int i = 0; i < 200 && !velmor::FileExists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(velmor::FileExists(started));
    EXPECT_FALSE(velmor::FileExists(refused));
    // The sink is a local of this round and must be detached before it is destroyed. The files are
    // removed after that, so the next round again starts with no configuration on disk.
    app_->setEventSink(nullptr);
    for (const std::string& f : {configFile, ownCopy, started}) ASSERT_EQ(unlink(f.c_str()), 0);
  }
}

// A template that another local user could have planted or may change decides what the
// receiving systems are told of the citizen: refused, and nothing is posted or written.
TEST_F(ResultExportTest, TemplatesOthersCouldWriteAreRefused) {
  for (const char* name : {kTemplateAPI, kTemplateFile}) {
    for (const auto& makeForeign : testing::Strangers()) {
      SCOPED_TRACE(name);
      const std::string planted = absl::StrCat(app_->dataDir(), "/", name);
      const std::string shipped = root_.ReadFile(std::string("data/") + name);
      ASSERT_TRUE(velmor::WriteFileAtomic(planted, "Bohumil Podvrh, 700101/0001", 0644).ok());
      ASSERT_EQ(makeForeign(planted), 0);
      ResultExport exporter(app_.get(), flow_.source());
      const absl::Status s = exporter.ExportData();
      EXPECT_EQ(ErrorKindOf(s), ErrorKind::kExportTemplate) << s;
      EXPECT_THAT(std::string(s.message()), HasSubstr(planted));
      // Only the file route puts a prefix before the template's error; the HTTP route returns it
      // unchanged.
      if (std::string(name) == kTemplateFile) {
        EXPECT_THAT(std::string(s.message()), StartsWith("templateFileRead: "));
      }
      EXPECT_FALSE(exporter.dataExported());
      EXPECT_FALSE(velmor::FileExists(root_.Path("out/deeper/result.txt")));
      // The list need not be empty: while the file template is the planted one, the HTTP route
      // still posts with its good template first. What counts is that the planted text is in none
      // of the bodies.
      for (const std::string& body : bodies()) EXPECT_THAT(body, Not(HasSubstr("Podvrh")));
      ASSERT_TRUE(velmor::WriteFileAtomic(planted, shipped, 0644).ok());
    }
  }
  ResultExport exporter(app_.get(), flow_.source());
  EXPECT_TRUE(exporter.ExportData().ok()) << "the clerk's own templates again";
}

// A template that doubles its output 40 times stops at the export's limit with a clear
// error; nothing is posted or written, and the memory it reaches stays near the limit.
TEST_F(ResultExportTest, TemplateBombIsBounded) {
  // Each level calls the one below twice, so level n yields 2^n copies of the given name, which is
  // 15 bytes long. Level 20 would give 15728640 bytes, still under the limit of 16777216, and
  // level 21 twice that, so rendering has to stop far below level 40.
  std::string bomb = "{{define \"t0\"}}{{.GivenName}}{{end}}";
  for (int i = 1; i <= 40; ++i) {
    bomb += absl::StrFormat("{{define \"t%d\"}}{{template \"t%d\" .}}{{template \"t%d\" .}}{{end}}",
                            i, i - 1, i - 1);
  }
  bomb += "{{template \"t40\" .}}";
  for (const char* name : {kTemplateAPI, kTemplateFile}) {
    SCOPED_TRACE(name);
    const std::string path = absl::StrCat(app_->dataDir(), "/", name);
    const std::string shipped = root_.ReadFile(std::string("data/") + name);
    ASSERT_TRUE(velmor::WriteFileAtomic(path, bomb, 0644).ok());
    // A peak never goes down, so the difference to the later value is what this export added at
    // its highest point.
    const long before = velmor::testing::PeakRssKiB();
    ResultExport exporter(app_.get(), flow_.source());
    const absl::Status s = exporter.ExportData();
    EXPECT_EQ(ErrorKindOf(s), ErrorKind::kExportTemplate) << s;
    EXPECT_THAT(std::string(s.message()),
                HasSubstr(absl::StrFormat("output exceeds the limit of %d bytes",
                                          kExportTemplateLimits.maxOutput)));
    EXPECT_LT(velmor::testing::PeakRssKiB() - before,
              static_cast<long>(4 * kExportTemplateLimits.maxOutput / 1024) +
                  velmor::testing::kSanitizerQuarantineKiB)
        << "KiB more at the peak";
    EXPECT_TRUE(receiver_.requests().empty());
    EXPECT_FALSE(velmor::FileExists(root_.Path("out/deeper/result.txt")));
    ASSERT_TRUE(velmor::WriteFileAtomic(path, shipped, 0644).ok());
    tConfig config = *app_->config();
    // With the HTTP route left on, the second round would post its restored template before
    // reaching the file template, and the check for an empty request list would fail.
    config.APIClient = false;  // the file route's turn
    setConfig(config);
  }
}

TEST_F(ResultExportTest, RoutesThatAreOffDoNothing) {
  tConfig config = *app_->config();
  config.APIClient = false;
  config.FileExport = false;
  setConfig(config);
  ResultExport exporter(app_.get(), flow_.source());
  ASSERT_TRUE(exporter.ExportData().ok());
  // The flag means that no output failed, not that something was sent, so it is set even with both
  // routes off. The close then clears it as usual.
  EXPECT_TRUE(exporter.dataExported());
  exporter.exportEmpty();
  EXPECT_FALSE(exporter.dataExported());
  EXPECT_TRUE(receiver_.requests().empty());
  EXPECT_FALSE(velmor::FileExists(root_.Path("out/deeper/result.txt")));
}

}  // namespace
}  // namespace mirvex
