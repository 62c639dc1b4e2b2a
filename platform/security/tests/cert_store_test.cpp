/*
 * Exercises the certificate store calls on a directory of certificate files: enumeration,
 * searches, properties, names, key usage, issuer lookup and handle lifetimes. The fixture fills MY
 * with a root, two leaves it issued, one leaf of an unknown issuer and a file that is no
 * certificate, then opens the store that most tests read. The two helpers at the top turn the
 * size-then-fill calls into strings for comparison. Contexts are counted references: a test must
 * free what a search returns, unless it passes the context back as the previous one, which gives
 * it up.
 */
#include "platform/security/cert_store.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::LeafOptions;
using zyl::test::TestPki;

std::u16string NameString(PCCERT_CONTEXT c, DWORD type, DWORD flags, void* para = nullptr) {
  // The first call only measures, and its count includes the terminator: "node1" gives 6, and the
  // resize below cuts the string back to 5. A missing name gives 1 and so an empty string.
  DWORD n = CertGetNameStringW(c, type, flags, para, nullptr, 0);
  std::u16string s(n, u'\0');
  EXPECT_EQ(CertGetNameStringW(c, type, flags, para, s.data(), n), n);
  s.resize(n - 1);
  return s;
}

std::u16string NameToStr(const CERT_NAME_BLOB& blob, DWORD type) {
  // The call takes a non-const pointer, so the blob header is copied; the encoded bytes are still
  // shared with the certificate.
  CERT_NAME_BLOB copy = blob;
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, &copy, type, nullptr, 0);
  std::u16string s(n, u'\0');
  CertNameToStrW(X509_ASN_ENCODING, &copy, type, s.data(), n);
  s.resize(n - 1);
  return s;
}

// The prefixes a_ to e_ of the file names fix the order in which the certificates are expected, so
// a certificate added here must fit into the lists the tests compare with.
class CertStoreTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    pki_ = std::make_unique<TestPki>("Plant Root CA");
    pki_->WriteCa("MY", "a_ca");
    LeafOptions server;
    server.common_name = "node1.example.test";
    server.dns_names = {"node1.example.test", "node1"};
    pki_->Issue("MY", "b_node1", server);
    LeafOptions plain;
    plain.common_name = "node2.example.test";
    // Without usages the certificate has no enhanced key usage extension, the case the key usage
    // test needs for node2.
    plain.usages = {};
    pki_->Issue("MY", "c_node2", plain);
    // Only the leaf of this CA goes into MY, so node3 has an issuer that cannot be found there.
    TestPki other("Foreign CA");
    LeafOptions orphan;
    orphan.common_name = "node3.example.test";
    other.Issue("MY", "d_node3", orphan);
    std::ofstream(zyl::test::StoreDir("MY") + "/e_junk.pem") << "not a certificate\n";
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) CertCloseStore(store_, 0);
    InstanceTest::TearDown();
  }
  // The caller owns the result. `prev` is consumed by the search and must not be used or freed
  // afterwards.
  PCCERT_CONTEXT FindSubject(const char16_t* text, PCCERT_CONTEXT prev = nullptr) {
    return CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR, text, prev);
  }
  std::unique_ptr<TestPki> pki_;
  HCERTSTORE store_ = nullptr;
};

TEST_F(CertStoreTest, EnumeratesParsableCertificatesInNameOrder) {
  std::vector<std::u16string> names;
  // Passing `c` back frees it, so there is nothing to release after the loop; leaving the loop
  // early would need a free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store_, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store_, c)) {
    names.push_back(NameString(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0));
    EXPECT_EQ(c->hCertStore, store_);
    EXPECT_EQ(c->dwCertEncodingType, X509_ASN_ENCODING);
  }
  // The end of the list is told from a failure by the last error, so it is read before any other
  // call can change it. Four names for five files show that the junk file is passed over.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Plant Root CA", u"node1.example.test", u"node2.example.test",
                                                 u"node3.example.test"}));
}

TEST_F(CertStoreTest, SubjectAndIssuerStringSearch) {
  // The issuer search also finds the root, which is its own issuer, but not node3, which the
  // foreign CA signed. "test authority" matches the organization in the root's subject, so the
  // search covers more than the common name.
  struct {
    const char* name;
    DWORD type;
    const char16_t* text;
    std::vector<std::u16string> found;
  } cases[] = {
      {"case_insensitive_substring", CERT_FIND_SUBJECT_STR, u"EXAMPLE.test",
       {u"node1.example.test", u"node2.example.test", u"node3.example.test"}},
      {"exact_host", CERT_FIND_SUBJECT_STR, u"node1.example.test", {u"node1.example.test"}},
      {"organization_part_of_subject", CERT_FIND_SUBJECT_STR, u"test authority", {u"Plant Root CA"}},
      {"nothing", CERT_FIND_SUBJECT_STR, u"node9", {}},
      {"issuer", CERT_FIND_ISSUER_STR, u"Plant Root CA",
       {u"Plant Root CA", u"node1.example.test", u"node2.example.test"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> found;
    for (PCCERT_CONTEXT cert = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, c.type, c.text, nullptr);
         cert != nullptr;
         cert = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, c.type, c.text, cert))
      found.push_back(NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0));
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  }
  const char* narrow = "node2";
  // The narrow form takes char text. This search stops at its first hit, so the context must be
  // freed by hand.
  PCCERT_CONTEXT a = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, narrow, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(NameString(a, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"node2.example.test");
  CertFreeCertificateContext(a);
}

TEST_F(CertStoreTest, ThumbprintPropertyAndHashSearch) {
  PCCERT_CONTEXT cert = FindSubject(u"node2");
  ASSERT_NE(cert, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, nullptr, &size));
  ASSERT_EQ(size, 20u);
  BYTE hash[20];
  // One byte too few: the call must fail and still put the needed 20 into `small`.
  DWORD small = 19;
  EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, 20u);
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &size));
  unsigned char expected[20];
  unsigned int n = 0;
  // The thumbprint is the SHA-1 of the whole encoded certificate, worked out here independently of
  // the store.
  EVP_Digest(cert->pbCertEncoded, cert->cbCertEncoded, expected, &n, EVP_sha1(), nullptr);
  EXPECT_EQ(std::memcmp(hash, expected, 20), 0);
  // No .friendly file lies beside node2, so the property is absent rather than empty.
  EXPECT_FALSE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));

  CRYPT_HASH_BLOB blob{20, hash};
  PCCERT_CONTEXT found = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr);
  ASSERT_NE(found, nullptr);
  // Both searches give the same pointer, but each took a reference, so both are freed below.
  EXPECT_EQ(found, cert);
  // The blob points at `hash`, so flipping one bit here changes what the next search looks for.
  hash[0] ^= 1;
  EXPECT_EQ(CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_HASH, &blob, nullptr), nullptr);
  CertFreeCertificateContext(found);
  CertFreeCertificateContext(cert);
}

TEST_F(CertStoreTest, FriendlyNameFromTheFileBesideTheCertificate) {
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // store is opened. The file shares its stem, b_node1, with the certificate it names.
  std::ofstream(zyl::test::StoreDir("MY") + "/b_node1.friendly") << "Plant server\n";
  // A fresh handle is opened because the fixture's was opened before the friendly name existed.
  HCERTSTORE store = CertOpenSystemStoreW(0, u"MY");
  PCCERT_CONTEXT cert =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR, u"node1", nullptr);
  ASSERT_NE(cert, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  // The size is in bytes, so it is divided to get characters. Building the compared string from
  // c_str() drops a terminator counted in it.
  std::u16string value(size / sizeof(WCHAR), u'\0');
  ASSERT_TRUE(CertGetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, value.data(), &size));
  EXPECT_EQ(std::u16string(value.c_str()), u"Plant server");
  EXPECT_EQ(NameString(cert, CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0), u"Plant server");
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
}

TEST_F(CertStoreTest, NamesAndCertInfo) {
  PCCERT_CONTEXT cert = FindSubject(u"node1");
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"node1.example.test");
  EXPECT_EQ(NameString(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG), u"Plant Root CA");
  EXPECT_EQ(NameString(cert, CERT_NAME_DNS_TYPE, 0), u"node1.example.test");
  char oid[] = szOID_COMMON_NAME;
  EXPECT_EQ(NameString(cert, CERT_NAME_ATTR_TYPE, 0, oid), u"node1.example.test");
  // A short buffer receives a cut, terminated string.
  WCHAR shorter[6];
  // Six units hold five characters and the terminator, so node1.example.test is cut to "node1";
  // the count returned includes the terminator.
  EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, shorter, 6), 6u);
  EXPECT_EQ(std::u16string(shorter), u"node1");

  const CERT_INFO* info = cert->pCertInfo;
  // The encoded subject has the organization first, and the plain form keeps that order; the
  // reverse flag turns it round. The simple form leaves out the attribute keys, and the OID form
  // writes them as numbers.
  EXPECT_EQ(NameToStr(info->Subject, CERT_X500_NAME_STR), u"O=Test Plant, CN=node1.example.test");
  EXPECT_EQ(NameToStr(info->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG),
            u"CN=node1.example.test, O=Test Plant");
  EXPECT_EQ(NameToStr(info->Issuer, CERT_SIMPLE_NAME_STR), u"Test Authority, Plant Root CA");
  EXPECT_EQ(NameToStr(info->Subject, CERT_OID_NAME_STR), u"2.5.4.10=Test Plant, 2.5.4.3=node1.example.test");

  // A FILETIME counts 100 ns steps from 1601, so it is divided down to seconds and moved to the
  // 1970 epoch: 116444736000000000 gives 0.
  auto to_unix = [](FILETIME ft) {
    std::uint64_t t = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>(t / 10000000ULL) - 11644473600LL;
  };
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  // Validity by default runs from an hour before issue to a day after it. The 60 seconds allow for
  // the time between issuing in SetUp and reading the clock here.
  EXPECT_NEAR(to_unix(info->NotBefore), now - 3600, 60);
  EXPECT_NEAR(to_unix(info->NotAfter), now + 86400, 60);
  // The version field counts from zero, so 2 is an X.509 v3 certificate, the version that can
  // carry extensions.
  EXPECT_EQ(info->dwVersion, 2u);
  EXPECT_GE(info->cExtension, 3u);
  CertFreeCertificateContext(cert);
}

TEST_F(CertStoreTest, EnhancedKeyUsageFromExtension) {
  struct {
    const char16_t* subject;
    std::vector<std::string> usages;
    DWORD last_error;
  } cases[] = {
      {u"node1", {szOID_PKIX_KP_SERVER_AUTH}, ERROR_SUCCESS},
      {u"node2", {}, static_cast<DWORD>(CRYPT_E_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    PCCERT_CONTEXT cert = FindSubject(c.subject);
    ASSERT_NE(cert, nullptr);
    DWORD size = 0;
    // The call succeeds for node2 too. An empty list with CRYPT_E_NOT_FOUND means no restriction
    // on use, while an empty list with no error would mean no use at all, so the last error is
    // part of the result.
    ASSERT_TRUE(CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size));
    std::vector<BYTE> buffer(size);
    // The identifier strings the structure points to lie in the same buffer, which must outlive
    // every use of `usage`.
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    ASSERT_TRUE(CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size));
    EXPECT_EQ(GetLastError(), c.last_error);
    std::vector<std::string> got;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) got.push_back(usage->rgpszUsageIdentifier[i]);
    EXPECT_EQ(got, c.usages);
    CertFreeCertificateContext(cert);
  }
}

TEST_F(CertStoreTest, IssuerLookupInTheSameStore) {
  PCCERT_CONTEXT leaf = FindSubject(u"node1");
  ASSERT_NE(leaf, nullptr);
  // The flags go in as the checks wanted and come back with only the failed ones set, so 0 means
  // that signature and validity both held.
  DWORD flags = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  PCCERT_CONTEXT ca = CertGetIssuerCertificateFromStore(store_, leaf, nullptr, &flags);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(NameString(ca, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"Plant Root CA");
  flags = 0;
  // A self-signed certificate has no issuer above it, and its error differs from the one for an
  // issuer that is merely absent, as for node3 below.
  EXPECT_EQ(CertGetIssuerCertificateFromStore(store_, ca, nullptr, &flags), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_SELF_SIGNED));
  PCCERT_CONTEXT orphan = FindSubject(u"node3");
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(CertGetIssuerCertificateFromStore(store_, orphan, nullptr, &flags), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  CertFreeCertificateContext(orphan);
  CertFreeCertificateContext(ca);
  CertFreeCertificateContext(leaf);
}

TEST_F(CertStoreTest, ContextsOutliveTheirStoreHandle) {
  PCCERT_CONTEXT cert = FindSubject(u"node1");
  ASSERT_NE(cert, nullptr);
  PCCERT_CONTEXT copy = CertDuplicateCertificateContext(cert);
  // The check flag makes the call report that contexts are still in use, but the handle is closed
  // all the same.
  EXPECT_FALSE(CertCloseStore(store_, CERT_CLOSE_STORE_CHECK_FLAG));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
  // Keeps TearDown from closing the handle a second time.
  store_ = nullptr;
  CertFreeCertificateContext(cert);
  // `cert` is already freed; the duplicate holds its own reference and keeps the certificate
  // alive.
  EXPECT_EQ(NameString(copy, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0), u"node1.example.test");
  PCCERT_CONTEXT standalone = CertCreateCertificateContext(X509_ASN_ENCODING, copy->pbCertEncoded, copy->cbCertEncoded);
  ASSERT_NE(standalone, nullptr);
  // A context made from bare bytes belongs to no store.
  EXPECT_EQ(standalone->hCertStore, nullptr);
  EXPECT_EQ(NameString(standalone, CERT_NAME_DNS_TYPE, 0), u"node1.example.test");
  CertFreeCertificateContext(copy);
  CertFreeCertificateContext(standalone);
  BYTE junk[3] = {1, 2, 3};
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, junk, 3), nullptr);
}

TEST_F(CertStoreTest, OpeningStores) {
  // The lower-case name must open the same store as "MY".
  HCERTSTORE user = CertOpenSystemStoreW(0, u"my");
  ASSERT_NE(user, nullptr);
  EXPECT_NE(CertEnumCertificatesInStore(user, nullptr), nullptr);  // freed with the store below
  EXPECT_TRUE(CertCloseStore(user, CERT_CLOSE_STORE_FORCE_FLAG));
  // This fixture writes nothing to ROOT, and the store still opens, as an empty one. With the
  // open-existing flag a store that is not there fails instead, as TRUST does below.
  HCERTSTORE empty = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(CertEnumCertificatesInStore(empty, nullptr), nullptr);
  CertCloseStore(empty, 0);
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"TRUST"),
            nullptr);
  // A name that would climb out of its directory is refused as an invalid argument.
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"../MY"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

}  // namespace
