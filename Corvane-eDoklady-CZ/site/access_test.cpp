// The access rules table and the configuration keys of workstation certificates.
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"
#include "proto/health.grpc.pb.h"
#include "site/access_rules.h"
#include "site/config.h"

namespace corvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AccessRulesTest, EveryMethodHasExactlyOneRuleWithAUsableClientField) {
  std::set<std::string> methods;
  const google::protobuf::FileDescriptor* gateway = Client::descriptor()->file();
  // The services of a proto file are reached through any message it declares; HealthCheckRequest
  // serves only as that handle.
  const google::protobuf::FileDescriptor* health =
      grpc::health::v1::HealthCheckRequest::descriptor()->file();
  // Guards the loops below: a service that moved to another proto file would otherwise drop out of
  // the walk unnoticed.
  ASSERT_EQ(gateway->service_count(), 3);
  ASSERT_EQ(health->service_count(), 1);
  for (const google::protobuf::FileDescriptor* file : {gateway, health}) {
    for (int s = 0; s < file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor* service = file->service(s);
      for (int i = 0; i < service->method_count(); ++i) {
        const google::protobuf::MethodDescriptor* m = service->method(i);
        // Builds the name in the form the table uses. A service in a package keeps it, as in
        // "/grpc.health.v1.Health/Check"; one without a package gives "/Info/GetStatus".
        const std::string name = "/" + service->full_name() + "/" + m->name();
        methods.insert(name);
        const AccessRule* rule = AccessRuleFor(name);
        ASSERT_NE(rule, nullptr) << name;
        // For kOwnClient the field name in the rule is plain text that the compiler cannot check
        // against the message, so a misspelt or renamed field shows up only here.
        if (rule->allowed == Allowed::kOwnClient) {
          const google::protobuf::FieldDescriptor* field =
              m->input_type()->FindFieldByName(std::string(rule->client_id_field));
          ASSERT_NE(field, nullptr) << name;
          EXPECT_EQ(field->type(), google::protobuf::FieldDescriptor::TYPE_STRING) << name;
        } else {
          // The other kinds of rule compare no client id, so a field name there would suggest a
          // check that the rule does not ask for.
          EXPECT_TRUE(rule->client_id_field.empty()) << name;
        }
      }
    }
  }
  // The loop has shown that every method has a rule; equal sizes then exclude surplus rows. A
  // duplicated row would pass the lookup, which returns the first match, but makes 19 rows against
  // 18 methods.
  EXPECT_EQ(AccessRules().size(), methods.size()) << "no rule for a method that does not exist";
  EXPECT_EQ(AccessRuleFor("/Info/NoSuchMethod"), nullptr);
}

TEST(ConfigTest, WorkstationCertificateKeysAreWrittenOnlyWhenSet) {
  tConfig c = DefaultConfig(Instance(0));
  const std::string plain = EncodeConfig(c);
  EXPECT_THAT(plain, Not(HasSubstr("clientCAFile")));
  EXPECT_THAT(plain, Not(HasSubstr("administrators")));
  EXPECT_THAT(plain, Not(HasSubstr("clientCRLFile")));
  EXPECT_THAT(plain, Not(HasSubstr("healthCertFile")));

  c.clientCAFile = "/var/lib/Velmor/certs/site-ca.crt";
  c.administrators = {"admin-1", "jana"};
  c.clientCRLFile = "/var/lib/Velmor/certs/site-ca.crl";
  c.healthCertFile = "/etc/velmor/health.crt";
  // Compares the whole text, so key order, indentation and the final line break are pinned too.
  // Settings still at their defaults, such as maxConnections, must not appear.
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            "  \"grpcServerAddress\": \"0.0.0.0\",\n"
            "  \"grpcServerPort\": 50201,\n"
            "  \"eDoklady\": {\n"
            "    \"certificateCommonName\": \"\",\n"
            "    \"virtualServicePrefix\": \"Corvane-\"\n"
            "  },\n"
            "  \"clientCAFile\": \"/var/lib/Velmor/certs/site-ca.crt\",\n"
            "  \"administrators\": [\n"
            "    \"admin-1\",\n"
            "    \"jana\"\n"
            "  ],\n"
            "  \"clientCRLFile\": \"/var/lib/Velmor/certs/site-ca.crl\",\n"
            "  \"healthCertFile\": \"/etc/velmor/health.crt\"\n"
            "}\n");
  tConfig back = DefaultConfig(Instance(0));
  ASSERT_TRUE(DecodeConfig(EncodeConfig(c), &back).ok());
  EXPECT_EQ(back.clientCAFile, c.clientCAFile);
  EXPECT_EQ(back.administrators, c.administrators);
  EXPECT_EQ(back.clientCRLFile, c.clientCRLFile);
  EXPECT_EQ(back.healthCertFile, c.healthCertFile);
  // Encoding again also covers the fields not compared one by one above.
  EXPECT_EQ(EncodeConfig(back), EncodeConfig(c));
}

// Covers letter case, null, an empty list and wrong types. In the list ["a", 1] the first item is
// valid, so the error must come from the second.
TEST(ConfigTest, WorkstationCertificateKeysDecodeTable) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
    const char* ca;
    std::vector<std::string> admins;
    const char* crl = "";
  } cases[] = {
      {R"({"clientcafile": "/ca.crt", "ADMINISTRATORS": ["a"]})", "", "/ca.crt", {"a"}},
      {R"({"clientCAFile": null, "administrators": null})", "", "", {}},
      {R"({"administrators": []})", "", "", {}},
      {R"({"clientCAFile": 5})",
       "json: cannot unmarshal number into field tConfig.clientCAFile",
       "",
       {}},
      {R"({"administrators": "a"})", "json: cannot unmarshal string into field", "", {}},
      {R"({"administrators": ["a", 1]})", "json: cannot unmarshal number into field", "", {}},
      {R"({"clientcrlfile": "/ca.crl"})", "", "", {}, "/ca.crl"},
      {R"({"clientCRLFile": ["/ca.crl"]})",
       "json: cannot unmarshal array into field tConfig.clientCRLFile",
       "",
       {}},
  };
  for (const Case& c : cases) {
    tConfig config = DefaultConfig(Instance(0));
    const absl::Status s = DecodeConfig(c.text, &config);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(s.ok()) << c.text << ": " << s.message();
      EXPECT_EQ(config.clientCAFile, c.ca) << c.text;
      EXPECT_EQ(config.administrators, c.admins) << c.text;
      EXPECT_EQ(config.clientCRLFile, c.crl) << c.text;
    } else {
      // An OK status has an empty message, so a text that decodes although it should fail is
      // caught here as well.
      EXPECT_THAT(std::string(s.message()), HasSubstr(c.error)) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane
