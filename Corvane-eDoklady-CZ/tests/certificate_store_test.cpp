// The CertificateStore service: in the host's context, and served by a running gateway.
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/recording_logger.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "handlers/certificate_store.h"
#include "mTLS/cert_store.h"
#include "mTLS/testing/test_certs.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "support/loopback_gateway.h"
#include "support/process.h"
#include "support/temp_root.h"

namespace corvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies the repeated field into a vector so that gmock matchers compare plain strings and the
// names outlive the response.
std::vector<std::string> Names(const Certificates& c) {
  return {c.certificates().begin(), c.certificates().end()};
}

// Returns the common name of the provider currently in the settings, checking on the way that it
// signs from LOCAL_MACHINE. The checks are EXPECT because ASSERT needs a function returning void.
// An empty result is also a legitimate name, so only the recorded failure tells a missing or
// different provider apart from it.
std::string ProviderName(const Context& ctx) {
  auto provider =
      std::dynamic_pointer_cast<const mtls::SystemSigner>(ctx.edoklady().GetSettings()->provider);
  EXPECT_NE(provider, nullptr);
  if (provider == nullptr) return "";
  EXPECT_EQ(provider->CertStoreName, "LOCAL_MACHINE");
  return provider->CommonName;
}

// The service behind a server in this process, called the way a handler is called.
class InProcessStore {
 public:
  // No listening port is added: the stub reaches the server through its in-process channel, so
  // requests still pass through gRPC dispatch and status handling without using the network.
  InProcessStore(Context& ctx, CertificateOperations& operations) : service_(ctx, operations) {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = CertificateStore::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~InProcessStore() { server_->Shutdown(); }

  // The nullptr_t parameter stands where a handler takes its server context, so tests can pass
  // nullptr. Each call builds its own ClientContext, because gRPC does not allow one to be reused.
  grpc::Status ListCertificates(std::nullptr_t, const Empty* request, Certificates* response) {
    grpc::ClientContext ctx;
    return stub_->ListCertificates(&ctx, *request, response);
  }
  grpc::Status SetCertificate(std::nullptr_t, const Certificate* request, Empty* response) {
    grpc::ClientContext ctx;
    return stub_->SetCertificate(&ctx, *request, response);
  }
  grpc::Status GetCertificate(std::nullptr_t, const Empty* request, Certificate* response) {
    grpc::ClientContext ctx;
    return stub_->GetCertificate(&ctx, *request, response);
  }

 private:
  // Declared before the server so that it is destroyed after it; a registered service must outlive
  // its grpc::Server.
  grpcCertificateStore service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<CertificateStore::Stub> stub_;
};

class CertificateStoreTest : public ::testing::Test {
 protected:
  // Member order matters here: later members are built from earlier ones and destroyed before
  // them. The service comes last, so its server is shut down while the context, operations and log
  // still exist.
  velmor::testing::TempRoot root_;
  std::string store_ = mtls::SystemStoreDir("LOCAL_MACHINE");
  RecordingLogger log_;
  Context ctx_{Instance(0), log_, root_.MakeDir("gw"), velmor::Time()};
  Audit audit_{log_};
  CertificateOperations operations_{ctx_, audit_};
  InProcessStore service_{ctx_, operations_};
};

// Beside each name the end of validity of the certificate presented under it (the first in
// store order), 0 for the specimen.
TEST_F(CertificateStoreTest, ListsSpecimenFirstThenUsableCertificatesWithTheirEnds) {
  // With no certificates stored, the listing still succeeds and holds the specimen alone.
  Certificates empty;
  ASSERT_TRUE(service_.ListCertificates(nullptr, &Empty::default_instance(), &empty).ok());
  EXPECT_THAT(Names(empty), ElementsAre("Velmor - SPECIMEN"));
  EXPECT_THAT(empty.notafter(), ElementsAre(0));

  constexpr int64_t kDay = 86400;
  // Two entries share the name Beta and are written in the order b, a. Store order puts a first,
  // so both Beta rows must report its 10 days, not the 20 of b. Old ended a day ago and must be
  // left out.
  const struct {
    const char* file;
    const char* common_name;
    int64_t not_after;  // from now
  } entries[] = {
      {"b", "Beta", 20 * kDay},
      {"a", "Beta", 10 * kDay},
      {"c", "Gamma", 400 * kDay},
      {"d", "Old", -kDay},
  };
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  velmor::EvpPkeyPtr key = mtls::testing::MakeRSAKey();
  for (const auto& e : entries) {
    // Validity starts three days back so that even Old has a proper interval, from day -3 to day
    // -1.
    velmor::X509Ptr cert = mtls::testing::MakeCert(
        mtls::testing::Spec({e.common_name}, -3 * kDay, e.not_after), key.get());
    mtls::testing::WriteStoreEntry(store_, e.file, cert.get(), key.get());
  }
  // Drops the lines of the first listing, since the log is matched in full below. The specimen
  // gets no line of its own there.
  log_.clear();
  Certificates all;
  ASSERT_TRUE(service_.ListCertificates(nullptr, &Empty::default_instance(), &all).ok());
  EXPECT_THAT(Names(all), ElementsAre("Velmor - SPECIMEN", "Beta", "Beta", "Gamma"));
  EXPECT_THAT(log_.lines(),
              ElementsAre("I GRPC-ListCertificates received: ", "I GRPC-ListCertificates: Beta",
                          "I GRPC-ListCertificates: Beta", "I GRPC-ListCertificates: Gamma"));
  const std::vector<int64_t> ends = {0, now + 10 * kDay, now + 10 * kDay, now + 400 * kDay};
  // Fatal on a mismatch, because the loop indexes the response by the size of the expected list.
  ASSERT_EQ(all.notafter_size(), static_cast<int>(ends.size()));
  for (size_t i = 0; i < ends.size(); ++i) {
    // The 60 second tolerance absorbs the time between reading the clock and creating the
    // certificates, which includes generating the RSA key.
    EXPECT_NEAR(static_cast<double>(all.notafter(static_cast<int>(i))),
                static_cast<double>(ends[i]), 60)
        << i;
  }
}

TEST_F(CertificateStoreTest, UnreadableStoreFailsTheCall) {
  // A regular file sits where the store folder belongs, so opening it as a directory fails. The
  // whole call then fails, and not even the specimen is returned.
  root_.WriteFile("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY", "not a folder");
  Certificates out;
  const grpc::Status s = service_.ListCertificates(nullptr, &Empty::default_instance(), &out);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "open " + store_ + ": Not a directory");
  EXPECT_EQ(out.certificates_size(), 0);
  EXPECT_EQ(log_.lines().back(), "E GRPC-ListCertificates error: " + s.error_message());
}

TEST_F(CertificateStoreTest, SetStoresAnyNameAndRecreatesTheProvider) {
  ASSERT_TRUE(ctx_.configLoad().ok());
  EXPECT_EQ(ProviderName(ctx_), "");
  // The store is empty, so none of these names has a certificate behind it. The last one also
  // shows that config.json keeps UTF-8 text as it is, without escapes.
  for (const std::string name : {"Not In The List", "", "Velmor - SPECIMEN", "Žluťoučký kůň"}) {
    Certificate request;
    request.set_commonname(name);
    Empty empty;
    ASSERT_TRUE(service_.SetCertificate(nullptr, &request, &empty).ok());
    // Searches the whole log rather than its last line, as saving and recreating the provider may
    // log after the request.
    EXPECT_THAT(log_.lines(),
                Contains("I GRPC-SetCertificate received: " + request.ShortDebugString()));
    Certificate got;
    ASSERT_TRUE(service_.GetCertificate(nullptr, &Empty::default_instance(), &got).ok());
    EXPECT_EQ(got.commonname(), name);
    EXPECT_EQ(log_.lines().back(), "I GRPC-GetCertificate received: ");
    EXPECT_EQ(ProviderName(ctx_), name);
    EXPECT_THAT(root_.ReadFile("gw/config.json"),
                HasSubstr("\"certificateCommonName\": \"" + name + "\""));
  }
}

TEST_F(CertificateStoreTest, FailedSaveKeepsTheNameInMemoryAndTheOldProvider) {
  ASSERT_TRUE(ctx_.configLoad().ok());
  Certificate request;
  request.set_commonname("First");
  Empty empty;
  ASSERT_TRUE(service_.SetCertificate(nullptr, &request, &empty).ok());
  // Without its folder the config file cannot be created, so the next save fails.
  std::filesystem::remove_all(root_.Path("gw"));
  request.set_commonname("Second");
  // The call still reports OK; the failed save shows only in the log. Afterwards GetCertificate
  // answers Second while the provider still signs as First.
  ASSERT_TRUE(service_.SetCertificate(nullptr, &request, &empty).ok());
  EXPECT_THAT(log_.lines().back(), HasSubstr("E Could not create config file: "));
  Certificate got;
  ASSERT_TRUE(service_.GetCertificate(nullptr, &Empty::default_instance(), &got).ok());
  EXPECT_EQ(got.commonname(), "Second");
  EXPECT_EQ(ProviderName(ctx_), "First");
}

TEST(CertificateStoreServiceTest, ServedByTheGateway) {
  velmor::testing::TempRoot root;
  // The certificate is put in place before the gateway process starts, and after the temporary
  // root exists.
  mtls::testing::AddClientCertificate(mtls::SystemStoreDir("LOCAL_MACHINE"), "gw", "Gateway");
  const velmor::testing::LoopbackGateway gateway(root, {});
  const std::unique_ptr<velmor::testing::Process> gw = gateway.Start();
  // Waits until the gateway reports that it is listening, so the first call does not race its
  // startup; its stderr is printed on failure.
  ASSERT_TRUE(gw->WaitForStderr("Server listening at")) << gw->Stderr();
  auto stub = CertificateStore::NewStub(
      grpc::CreateChannel(gateway.target(), grpc::InsecureChannelCredentials()));
  {
    grpc::ClientContext ctx;
    Certificates out;
    ASSERT_TRUE(stub->ListCertificates(&ctx, Empty(), &out).ok());
    EXPECT_THAT(Names(out), ElementsAre("Velmor - SPECIMEN", "Gateway"));
  }
  {
    grpc::ClientContext ctx;
    Certificate request;
    request.set_commonname("Gateway");
    Empty out;
    ASSERT_TRUE(stub->SetCertificate(&ctx, request, &out).ok());
  }
  grpc::ClientContext ctx;
  Certificate got;
  ASSERT_TRUE(stub->GetCertificate(&ctx, Empty(), &got).ok());
  EXPECT_EQ(got.commonname(), "Gateway");
  // The gateway writes its log from another process, so the test waits for the lines instead of
  // reading stderr once.
  EXPECT_TRUE(gw->WaitForStderr("GRPC-ListCertificates: Gateway")) << gw->Stderr();
  EXPECT_TRUE(gw->WaitForStderr("GRPC-SetCertificate received: CommonName: \"Gateway\""))
      << gw->Stderr();
}

}  // namespace
}  // namespace corvane
