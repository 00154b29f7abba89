#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mTLS/cert_store.h"
#include "mTLS/signer.h"
#include "mTLS/testing/test_certs.h"
#include "support/temp_root.h"

namespace mtls {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeCert;
using testing::MakeECKey;
using testing::MakeRSAKey;
using testing::Spec;
using testing::WriteStoreEntry;

// Only the middle entry is one of kRSAPSSSchemes, so a request with this list passes the scheme
// check through 0x0804 alone.
const uint16_t kAllSchemes[] = {0x0403, 0x0804, 0x0401};

class StoreTest : public ::testing::Test {
 protected:
  velmor::testing::TempRoot root_;
  // Must stay declared after root_: members are initialised in declaration order, and this path
  // has to be resolved once the temporary root exists.
  std::string machine_ = SystemStoreDir("LOCAL_MACHINE");

  void Add(const std::string& name, const testing::CertSpec& spec, bool with_key = true) {
    velmor::EvpPkeyPtr key = MakeRSAKey();
    velmor::X509Ptr cert = MakeCert(spec, key.get());
    WriteStoreEntry(machine_, name, cert.get(), with_key ? key.get() : nullptr);
  }
};

bool VerifyPSS(EVP_PKEY* pub, const EVP_MD* md, const std::string& digest, const std::string& sig) {
  velmor::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
  return EVP_PKEY_verify_init(ctx.get()) > 0 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) > 0 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
         EVP_PKEY_verify(ctx.get(), Bytes(sig), sig.size(), Bytes(digest), digest.size()) == 1;
}

std::string Digest(const EVP_MD* md, const std::string& data) {
  std::string out(EVP_MD_get_size(md), '\0');
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md,
             nullptr);
  return out;
}

TEST_F(StoreTest, ListsOnlyUsableCertificatesInFileNameOrder) {
  EXPECT_TRUE(machine_.starts_with(root_.path() + "/ProgramData/Velmor/certstore/LOCAL_MACHINE/MY"))
      << machine_;
  Add("m-valid", Spec({"Alpha"}));
  Add("b-expired", Spec({"Expired"}, -3 * 86400, -86400));
  Add("c-not-yet", Spec({"Future"}, 86400, 3 * 86400));
  Add("d-no-key", Spec({"NoKey"}), false);
  Add("f-dup2", Spec({"Dup"}));
  Add("f-dup1", Spec({"Dup"}));
  Add("n-two-names", Spec({"First", "Last"}));
  {
    // A key that belongs to another certificate.
    velmor::EvpPkeyPtr key = MakeRSAKey(), other = MakeRSAKey();
    velmor::X509Ptr cert = MakeCert(Spec({"Mismatch"}), key.get());
    WriteStoreEntry(machine_, "e-mismatch", cert.get(), other.get());
    // A key that others may read is not taken as the certificate's key.
    velmor::X509Ptr open_cert = MakeCert(Spec({"OpenKey"}), key.get());
    WriteStoreEntry(machine_, "g-open-key", open_cert.get(), key.get(), 0644);
    // An EC key is a key: listed, though it cannot sign a handshake.
    velmor::EvpPkeyPtr ec = MakeECKey();
    velmor::X509Ptr ec_cert = MakeCert(Spec({"Elliptic"}), ec.get());
    WriteStoreEntry(machine_, "h-ec", ec_cert.get(), ec.get());
  }
  root_.WriteFile("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY/a-garbage.crt", "not a PEM");
  root_.WriteFile("ProgramData/Velmor/certstore/LOCAL_MACHINE/MY/a-garbage.key", "");

  auto names = ListCertificates("LOCAL_MACHINE");
  ASSERT_TRUE(names.ok()) << names.status();
  EXPECT_THAT(*names, ElementsAre("Dup", "Dup", "Elliptic", "Alpha", "Last"));

  auto user = ListCertificates("CURRENT_USER");
  ASSERT_TRUE(user.ok()) << user.status();
  EXPECT_THAT(*user, IsEmpty());
}

TEST_F(StoreTest, LocationsAreSeparateStores) {
  testing::AddClientCertificate(SystemStoreDir("CURRENT_USER"), "u", "User");
  EXPECT_EQ(SystemStoreDir("CURRENT_USER"),
            root_.path() + "/home/.local/share/Velmor/certstore/CURRENT_USER/MY");
  EXPECT_THAT(*ListCertificates("CURRENT_USER"), ElementsAre("User"));
  EXPECT_THAT(*ListCertificates("LOCAL_MACHINE"), IsEmpty());
  // Locations are compared exactly, so another letter case, a trailing space or the name of an
  // inner folder is refused.
  for (const char* bad : {"", "local_machine", "MY", "LOCAL_MACHINE "}) {
    auto names = ListCertificates(bad);
    ASSERT_FALSE(names.ok()) << bad;
    EXPECT_EQ(names.status().message(), "unsupported certificate store");
  }
}

// A name resolves to the files of the certificate the store lists under it: the first
// usable one in file-name order, never an expired one or one whose key is not its owner's.
TEST_F(StoreTest, FindsTheFilesOfTheCertificateListedUnderAName) {
  Add("b-dup", Spec({"Dup"}));
  Add("a-dup-expired", Spec({"Dup"}, -3 * 86400, -86400));
  Add("c-dup", Spec({"Dup"}));
  Add("d-bare", Spec({"Bare"}), false);
  {
    velmor::EvpPkeyPtr key = MakeRSAKey();
    velmor::X509Ptr cert = MakeCert(Spec({"Open"}), key.get());
    WriteStoreEntry(machine_, "e-open", cert.get(), key.get(), 0640);
  }
  auto files = FindCertificateFiles("LOCAL_MACHINE", "Dup");
  ASSERT_TRUE(files.ok()) << files.status();
  EXPECT_EQ(files->certificate, machine_ + "/b-dup.crt");
  EXPECT_EQ(files->key, machine_ + "/b-dup.key");
  struct Case {
    std::string store, name, error;
  } cases[] = {
      {"LOCAL_MACHINE", "dup", "certificate not found"},
      {"LOCAL_MACHINE", "b-dup", "certificate not found"},  // a file name is not a name
      {"LOCAL_MACHINE", "Bare", "certificate not found"},
      {"LOCAL_MACHINE", "Open", "certificate not found"},
      {"LOCAL_MACHINE", "", "certificate not found"},
      {"CURRENT_USER", "Dup", "certificate not found"},
      {"MY", "Dup", "unsupported certificate store"},
  };
  for (const Case& c : cases) {
    auto missing = FindCertificateFiles(c.store, c.name);
    ASSERT_FALSE(missing.ok()) << c.store << "/" << c.name;
    EXPECT_EQ(missing.status().message(), c.error) << c.store << "/" << c.name;
  }
}

TEST_F(StoreTest, ProviderChecksInOrderAndFindsByExactName) {
  Add("a", Spec({"Alpha"}));
  Add("b-expired", Spec({"Old"}, -3 * 86400, -86400));
  Add("c-no-key", Spec({"Bare"}), false);
  // The rows fix the order of the checks. NOWHERE with no RSA-PSS scheme reports the scheme, and
  // the store is reported only once 0x0806 is offered.
  struct Case {
    std::string store, name;
    std::vector<uint16_t> schemes;
    std::string error;
  } cases[] = {
      {"LOCAL_MACHINE", "Alpha", {0x0401, 0x0403, 0x0807}, "unsupported signature scheme"},
      {"LOCAL_MACHINE", "Alpha", {}, "unsupported signature scheme"},
      {"NOWHERE", "Alpha", {0x0401, 0x0403, 0x0807}, "unsupported signature scheme"},
      {"NOWHERE", "Alpha", {0x0806}, "unsupported certificate store"},
      {"LOCAL_MACHINE", "", {0x0804}, "certificate not found"},
      {"LOCAL_MACHINE", "alpha", {0x0804}, "certificate not found"},
      {"LOCAL_MACHINE", "Alpha ", {0x0804}, "certificate not found"},
      {"LOCAL_MACHINE", "Old", {0x0804}, "certificate not found"},
      {"LOCAL_MACHINE", "Bare", {0x0804}, "certificate not found"},
      {"CURRENT_USER", "Alpha", {0x0804}, "certificate not found"},
  };
  for (const Case& c : cases) {
    // Creating a signer checks nothing; a wrong store or name shows only when a certificate is
    // asked for.
    SystemSigner provider(c.store, c.name);
    auto cert = provider.GetClientCertificate(c.schemes);
    ASSERT_FALSE(cert.ok()) << c.store << "/" << c.name;
    EXPECT_EQ(cert.status().message(), c.error) << c.store << "/" << c.name;
  }
  // One RSA-PSS scheme among those offered is enough, and the answer lists all three schemes, not
  // just the one in common.
  for (uint16_t scheme : {0x0804, 0x0805, 0x0806}) {
    const uint16_t offered[] = {0x0403, scheme};
    auto cert = SystemSigner("LOCAL_MACHINE", "Alpha").GetClientCertificate(offered);
    ASSERT_TRUE(cert.ok()) << cert.status();
    EXPECT_EQ(cert->chain.size(), 1u);
    EXPECT_THAT(cert->supported_signature_algorithms, ElementsAre(0x0804, 0x0805, 0x0806));
  }
}

TEST_F(StoreTest, FirstOfDuplicateNamesSignsAndRenewalIsSeenAtOnce) {
  velmor::EvpPkeyPtr first_key = MakeRSAKey(), second_key = MakeRSAKey();
  velmor::X509Ptr first = MakeCert(Spec({"Dup"}), first_key.get());
  velmor::X509Ptr second = MakeCert(Spec({"Dup"}), second_key.get());
  WriteStoreEntry(machine_, "b", second.get(), second_key.get());
  WriteStoreEntry(machine_, "a", first.get(), first_key.get());
  SystemSigner provider("LOCAL_MACHINE", "Dup");
  auto cert = provider.GetClientCertificate(kAllSchemes);
  ASSERT_TRUE(cert.ok()) << cert.status();
  EXPECT_EQ(cert->chain.front(), ToDer(first.get()));
  EXPECT_EQ(EVP_PKEY_eq(cert->private_key->Public(), first_key.get()), 1);

  // The store is read again for every handshake.
  ASSERT_EQ(std::remove((machine_ + "/a.crt").c_str()), 0);
  auto renewed = provider.GetClientCertificate(kAllSchemes);
  ASSERT_TRUE(renewed.ok()) << renewed.status();
  EXPECT_EQ(renewed->chain.front(), ToDer(second.get()));
  // The parsed certificate handed to the TLS glue is the one of the chain, the renewed one.
  ASSERT_NE(renewed->leaf, nullptr);
  EXPECT_EQ(ToDer(renewed->leaf.get()), ToDer(second.get()));
}

// Sets the modification time of `path` to `seconds` after the epoch.
void SetMtime(const std::string& path, time_t seconds) {
  // The first element is the access time, the second the modification time. The change time cannot
  // be set this way: the kernel moves it to the present, so a rewrite still shows in the file's
  // status.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Overwrites `path` in place (same inode), keeping its modification time at `mtime`.
void Rewrite(const std::string& path, const std::string& data, time_t mtime) {
  // The temporary stream is closed at the end of this statement. Were it still open, a later flush
  // would replace the modification time set next.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  SetMtime(path, mtime);
}

// A pair that has not changed is parsed once; a pair rewritten in any way is parsed again
// at the next handshake, even when its size and modification time stay the same.
TEST_F(StoreTest, UnchangedPairIsParsedOnceAndRenewalIsSeenAtTheNextHandshake) {
  const time_t hour_ago = time(nullptr) - 3600;
  velmor::EvpPkeyPtr old_key = MakeRSAKey(), new_key = MakeRSAKey();
  velmor::X509Ptr old_cert = MakeCert(Spec({"Renewed"}), old_key.get());
  velmor::X509Ptr new_cert = MakeCert(Spec({"Renewed"}), new_key.get());
  WriteStoreEntry(machine_, "r", old_cert.get(), old_key.get());
  SetMtime(machine_ + "/r.crt", hour_ago);
  SetMtime(machine_ + "/r.key", hour_ago);

  const auto list = [&] {
    auto all = OpenSystemStore("LOCAL_MACHINE").value()->CertificatesWithKey();
    EXPECT_TRUE(all.ok()) << all.status();
    return all.ok() && all->size() == 1 ? all->front() : nullptr;
  };
  const auto first = list();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(list(), first) << "the same parsed pair, not parsed again";

  Rewrite(machine_ + "/r.crt", testing::CertPem(new_cert.get()), hour_ago);
  Rewrite(machine_ + "/r.key", testing::KeyPem(new_key.get()), hour_ago);
  const auto renewed = list();
  ASSERT_NE(renewed, nullptr);
  EXPECT_NE(renewed, first);
  EXPECT_EQ(renewed->Encoding(), ToDer(new_cert.get()));
  auto cert = SystemSigner("LOCAL_MACHINE", "Renewed").GetClientCertificate(kAllSchemes);
  ASSERT_TRUE(cert.ok()) << cert.status();
  EXPECT_EQ(cert->chain.front(), ToDer(new_cert.get()));
  EXPECT_EQ(EVP_PKEY_eq(cert->private_key->Public(), new_key.get()), 1);

  // Files modified a moment ago may still be being written: they are read every time.
  WriteStoreEntry(machine_, "r", old_cert.get(), old_key.get());
  const auto fresh = list();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->Encoding(), ToDer(old_cert.get()));
  EXPECT_NE(list(), fresh);
}

TEST_F(StoreTest, SignerAcceptsOnlyPSSWithHashLengthSalt) {
  Add("a", Spec({"Alpha"}));
  auto cert = SystemSigner("LOCAL_MACHINE", "Alpha").GetClientCertificate(kAllSchemes);
  ASSERT_TRUE(cert.ok()) << cert.status();
  const Signer& signer = *cert->private_key;
  // Sign checks the presence of a salt length, then its value, then the hash. A missing salt is
  // therefore reported as an unknown hash even for SHA-256, and 32 is refused although it is that
  // hash's length, because only the marker -1 is accepted.
  struct Case {
    SignerOpts opts;
    std::string error;
  } failures[] = {
      {{HashFunction::kSHA256, std::nullopt}, "unknown hash function SHA-256"},
      {{HashFunction::kSHA384, std::nullopt}, "unknown hash function SHA-384"},
      {{HashFunction::kSHA256, 32}, "unsupported salt length 32"},
      {{HashFunction::kSHA256, 0}, "unsupported salt length 0"},
      {{HashFunction::kSHA256, -2}, "unsupported salt length -2"},
      {{HashFunction::kSHA1, kPSSSaltLengthEqualsHash}, "unsupported hash function SHA-1"},
      {{HashFunction::kSHA224, kPSSSaltLengthEqualsHash}, "unsupported hash function SHA-224"},
  };
  // One digest serves all the failing rows, since each is rejected before the digest is used.
  const std::string digest = Digest(EVP_sha256(), "handshake");
  for (const Case& c : failures) {
    auto sig = signer.Sign(digest, c.opts);
    ASSERT_FALSE(sig.ok()) << c.error;
    EXPECT_EQ(sig.status().message(), c.error);
  }
  for (HashFunction hash : {HashFunction::kSHA256, HashFunction::kSHA384, HashFunction::kSHA512}) {
    const EVP_MD* md = HashMd(hash);
    const std::string d = Digest(md, "handshake");
    auto sig = signer.Sign(d, {hash, kPSSSaltLengthEqualsHash});
    ASSERT_TRUE(sig.ok()) << sig.status();
    // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
    EXPECT_EQ(sig->size(), 256u);
    EXPECT_TRUE(VerifyPSS(signer.Public(), md, d, *sig)) << HashName(hash);
  }
}

TEST_F(StoreTest, ECKeyCannotSignPSS) {
  velmor::EvpPkeyPtr ec = MakeECKey();
  velmor::X509Ptr cert = MakeCert(Spec({"Elliptic"}), ec.get());
  WriteStoreEntry(machine_, "ec", cert.get(), ec.get());
  auto found = SystemSigner("LOCAL_MACHINE", "Elliptic").GetClientCertificate(kAllSchemes);
  ASSERT_TRUE(found.ok()) << found.status();
  auto sig = found->private_key->Sign(Digest(EVP_sha256(), "x"),
                                      {HashFunction::kSHA256, kPSSSaltLengthEqualsHash});
  ASSERT_FALSE(sig.ok());
  EXPECT_THAT(std::string(sig.status().message()), ::testing::StartsWith("sign: "));
}

TEST(CommonNameTest, LastOfSeveralAndNoneIsEmpty) {
  velmor::EvpPkeyPtr key = MakeRSAKey(1024);
  EXPECT_EQ(SubjectCommonName(MakeCert(Spec({"A", "B", "Č"}), key.get()).get()), "Č");
  EXPECT_EQ(SubjectCommonName(MakeCert(Spec({}), key.get()).get()), "");
}

}  // namespace
}  // namespace mtls
