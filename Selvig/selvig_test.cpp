#include <sys/stat.h>

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/temp_root.h"
#include "velmor/openssl.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::BuildPath;
using velmor::testing::Run;
using velmor::testing::RunResult;
using velmor::testing::TempRoot;

constexpr char kMenu[] = "\n\t [1] Generate self-signed certificate\n\t [0] Exit\nSelect action: ";

RunResult Selvig(const std::string& input) { return Run({BuildPath("Selvig/Selvig")}, input); }

std::string NameEntry(X509_NAME* name, int nid) {
  const int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

TEST(SelvigTest, MenuRepeatsOnInvalidChoiceAndExits) {
  TempRoot root;
  const RunResult r = Selvig("x\n12\n\n10\n0\n");
  EXPECT_EQ(r.exit_code, 0);
  std::string want = std::string("Talvane Selvig\n");
  for (int i = 0; i < 4; ++i) want += std::string(kMenu) + "\nInvalid choice\n";
  want += std::string(kMenu) + "\nExit\n";
  EXPECT_EQ(r.out, want);
}

TEST(SelvigTest, EndOfInputEndsWithoutLooping) {
  TempRoot root;
  const RunResult r = Selvig("2\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("Talvane Selvig\n") + kMenu + "\nInvalid choice\n" + kMenu + "\n");
}

TEST(SelvigTest, MissingBrandFolderIsReported) {
  TempRoot root;
  const RunResult r = Selvig("1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out,
              HasSubstr("\nGenerate self-signed certificate\nnemohu vytvořit server.crt: open "));
}

TEST(SelvigTest, CertificateAndKeyAsTheGatewayNeedsThem) {
  TempRoot root;
  root.MakeDir("ProgramData/Velmor");
  const RunResult r = Selvig("1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            std::string("Talvane Selvig\n") + kMenu + "\nGenerate self-signed certificate\n");

  const std::string crt_pem = root.ReadFile("ProgramData/Velmor/certs/server.crt");
  const std::string key_pem = root.ReadFile("ProgramData/Velmor/certs/server.key");
  ASSERT_EQ(crt_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  ASSERT_EQ(key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(root.Path("ProgramData/Velmor/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(root.Path("ProgramData/Velmor/certs/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the private key is the owner's alone";

  const velmor::BioPtr cb(BIO_new_mem_buf(crt_pem.data(), static_cast<int>(crt_pem.size())));
  const velmor::X509Ptr cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(cert, nullptr);
  const velmor::BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  const velmor::EvpPkeyPtr key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, &glen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1) << "self-signed";
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "SelfSigned Co");
  EXPECT_EQ(NameEntry(subject, NID_commonName), "localhost");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);

  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;
  EXPECT_EQ(secs, 0);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert.get())), 0);

  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_check_host(cert.get(), "*", 1, X509_CHECK_FLAG_NO_WILDCARDS, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  const velmor::BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  EXPECT_FALSE(BN_is_negative(bn.get()));
  EXPECT_LE(BN_num_bits(bn.get()), 128);

  // A second run replaces nothing: it names the file that is already there.
  const RunResult again = Selvig("1\n");
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_THAT(again.out, HasSubstr("/certs/server.crt already exists"));
  EXPECT_EQ(root.ReadFile("ProgramData/Velmor/certs/server.crt"), crt_pem);
  EXPECT_EQ(root.ReadFile("ProgramData/Velmor/certs/server.key"), key_pem);
}

}  // namespace
