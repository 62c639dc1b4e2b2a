// Which certificate of the personal store the listening side presents, as a
// table of store contents.
#include "transport/tcp/security/server_cert_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/memory.h"
#include "platform/base/utf.h"
#include "platform/security/tests/test_pki.h"
#include "tests/support/instance_fixture.h"
#include "transport/tcp/security/sspi_cred_ssp.h"
#include "transport/tcp/security/tests/security_test_support.h"

namespace zyl::tcp {
namespace {

using test::TraceRecorder;
using zyl::test::LeafOptions;
using zyl::test::TestPki;

// One certificate of the store, written under `file` (the store lists its
// files in name order).
struct StoreEntry {
  // Also identifies the certificate afterwards: the test compares it with the key path of the
  // chosen one.
  std::string file;
  std::string common_name;
  // An empty list stands for a certificate that names no usage, which the selection passes over.
  std::vector<std::string> usages;
  bool self_signed = false;
};

struct SelectionCase {
  const char* name;
  // Concerns only MY; the test writes the authority to ROOT for every row.
  bool authority_in_store;
  std::vector<StoreEntry> entries;
  std::string chosen;  // file name of the chosen certificate, empty: none
  std::string trace;   // a line that the selection traces
};

// Built on the first call and kept, so the returned reference stays valid. The rows separate two
// kinds of rejection: a self-signed "a" ends the search, so a good "b" behind it is not chosen,
// while an "a" without server usage is merely skipped and "b" wins.
const std::vector<SelectionCase>& Cases() {
  static const std::vector<SelectionCase> cases = {
      {"EmptyStore", true, {}, "", "A valid certificate was not found in the store"},
      {"OnlyOtherComputers",
       true,
       {{"a", "node2.example.test", {"serverAuth"}}},
       "",
       "A valid certificate was not found in the store"},
      {"IssuedForServerAuthentication",
       true,
       {{"a", "node1.example.test", {"serverAuth"}}},
       "a",
       "valid certificate for server authentication found"},
      {"SelfSigned",
       true,
       {{"a", "node1.example.test", {"serverAuth"}, true}},
       "",
       "No valid certificate found: cert Info"},
      {"IssuerNotInTheStore",
       false,
       {{"a", "node1.example.test", {"serverAuth"}}},
       "",
       "No valid certificate found: cert Info"},
      {"SelfSignedEndsTheSearchBeforeAGoodOne",
       true,
       {{"a", "node1.example.test", {"serverAuth"}, true},
        {"b", "node1.example.test", {"serverAuth"}}},
       "",
       "No valid certificate found"},
      {"WithoutServerUsageIsPassedOver",
       true,
       {{"a", "node1.example.test", {"clientAuth"}}, {"b", "node1.example.test", {"serverAuth"}}},
       "b",
       "check certificate with Usageidentifier(1/1) '1.3.6.1.5.5.7.3.2'"},
      {"WithoutAnyUsageIsPassedOver",
       true,
       {{"a", "node1.example.test", {}}, {"b", "node1.example.test", {"serverAuth"}}},
       "b",
       "valid certificate for server authentication found"},
      {"SeveralUsagesStopAtServerAuthentication",
       true,
       {{"a", "node1.example.test", {"clientAuth", "serverAuth", "codeSigning"}}},
       "a",
       "cert with szOID_PKIX_KP_SERVER_AUTH found: '1.3.6.1.5.5.7.3.1'"},
  };
  return cases;
}

class ServerCertSelectionTest : public zyl::test::InstanceTest,
                                public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(ServerCertSelectionTest, ChoosesPerStoreContents) {
  const SelectionCase& c = GetParam();
  // The selection goes by this name: certificates for node1.example.test are candidates, and the
  // one for node2 is not.
  test::SetComputerDnsName(u"node1", u"example.test");
  TestPki pki("Plant Root CA");
  pki.WriteCa("ROOT", "plant_ca");
  // "0_" sorts before "a", so the authority's own certificate is listed first and must not be
  // taken for a candidate. It also means that the EmptyStore row still has this one certificate in
  // MY.
  if (c.authority_in_store) pki.WriteCa("MY", "0_plant_ca");
  for (const auto& e : c.entries) {
    LeafOptions o;
    o.common_name = e.common_name;
    o.usages = e.usages;
    o.self_signed = e.self_signed;
    pki.Issue("MY", e.file, o);
  }
  // Must exist before the selection runs, since it records only the lines traced while it is
  // installed.
  TraceRecorder trace;
  CSSPICredSSP security;
  // Zeroed, so the checks for a failed selection show that no count or pointer was left behind.
  SCHANNEL_CRED record{};
  record.dwVersion = SCHANNEL_CRED_VERSION;
  const bool chosen = security.AddServerCertInfo(&record);
  EXPECT_EQ(chosen, !c.chosen.empty()) << trace.All();
  EXPECT_TRUE(trace.Has(c.trace)) << trace.All();
  if (chosen) {
    // Fatal checks, because the code below dereferences the first element.
    ASSERT_EQ(record.cCreds, 1u);
    ASSERT_NE(record.paCred, nullptr);
    const std::string key_path = zyl::platform::CertKeyPath(record.paCred[0]);
    // The slash and the suffix pin down the whole file name. For "a" the search is for "/a.key"; a
    // bare "a.key" would also match the authority's "0_plant_ca.key".
    EXPECT_NE(key_path.find("/" + c.chosen + ".key"), std::string::npos) << key_path;
    // Has an effect in the row with clientAuth, serverAuth and codeSigning: this is the identifier
    // of the third usage, and the search must stop at the second.
    EXPECT_FALSE(trace.Has("'1.3.6.1.5.5.7.3.3'"))
        << "usages after server authentication are not looked at";
    // The caller owns both the certificate context and the array that holds it. The context goes
    // first, because its pointer is read from the array.
    CertFreeCertificateContext(record.paCred[0]);
    LocalFree(record.paCred);
  } else {
    EXPECT_EQ(record.cCreds, 0u);
    EXPECT_EQ(record.paCred, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerCertSelectionTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertChainTextTest, OneIssuerInTheStore) {
  // A plain TEST has no fixture, so the instance is a local. Declared first, it is destroyed last,
  // after the objects that work in it.
  zyl::test::TempInstance instance;
  TestPki pki("Plant Root CA");
  pki.WriteCa("MY", "0_plant_ca");
  LeafOptions o;
  o.common_name = "node1.example.test";
  pki.Issue("MY", "node1", o);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
  ASSERT_NE(store, nullptr);
  // Matches a substring of the subject. The authority's name, "Plant Root CA", does not contain
  // it, so the issued certificate is the one found.
  PCCERT_CONTEXT cert = CertFindCertificateInStore(
      store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR, u"node1.example.test", nullptr);
  ASSERT_NE(cert, nullptr);
  std::u16string text;
  // The flag picks the labels: false gives "Server subject", true gives "Client subject" further
  // down.
  EXPECT_TRUE(TraceCertChain(cert, false, &text));
  const std::string t = zyl::platform::Utf16ToUtf8Lossy(text);
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(t.rfind("CertChain\nServer subject: ", 0), 0u) << t;
  EXPECT_NE(t.find("CN=node1.example.test"), std::string::npos) << t;
  EXPECT_NE(t.find("\nServer issuer: "), std::string::npos) << t;
  EXPECT_NE(t.find("\nCA subject: "), std::string::npos) << t;
  EXPECT_NE(t.find("\nCA issuer: "), std::string::npos) << t;
  // Searches again from one character past the first match; a second hit would mean that the chain
  // text lists another authority.
  EXPECT_EQ(t.find("CA subject: ", t.find("CA subject: ") + 1), std::string::npos) << "one CA pair";
  EXPECT_NE(t.find("CertGetIssuerCertificateFromStore\n"), std::string::npos) << t;
  std::u16string client_text;
  TraceCertChain(cert, true, &client_text);
  EXPECT_NE(client_text.find(u"Client subject: "), std::u16string::npos);
  EXPECT_EQ(GetCertSubjectString(cert), u"node1.example.test");
  // The context came from the store, so it is released before the store is closed.
  CertFreeCertificateContext(cert);
  CertCloseStore(store, 0);
}

}  // namespace
}  // namespace zyl::tcp
