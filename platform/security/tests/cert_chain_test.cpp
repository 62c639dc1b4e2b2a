/*
 * Checks which error the SSL chain policy reports for server certificates that are valid,
 * misnamed, untrusted, expired or meant for another use. The fixture puts a root in ROOT and MY
 * and issues leaves into MY that differ from the good one in a single respect. PolicyError takes a
 * leaf from MY by its subject, builds its chain and hands that to the policy, and the table
 * compares the resulting codes. The instance must be set up before any certificate is written, and
 * the store is closed before the instance goes away.
 */
#include "platform/security/cert_chain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/security/tests/test_pki.h"
#include "tests/support/instance_fixture.h"

namespace {

using zyl::test::LeafOptions;
using zyl::test::TestPki;

class CertChainTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    TestPki pki("Plant Root CA");
    pki.WriteCa("ROOT", "plant_ca");
    pki.WriteCa("MY", "plant_ca");
    Leaf(pki, "good", {});
    LeafOptions self_signed;
    self_signed.self_signed = true;
    Leaf(pki, "self", self_signed);
    LeafOptions expired;
    // The validity ended an hour ago; name, issuer and usage are right, so time alone can fail.
    expired.valid_from_seconds = -7200;
    expired.valid_to_seconds = -3600;
    Leaf(pki, "old", expired);
    LeafOptions client_only;
    client_only.usages = {"clientAuth"};
    Leaf(pki, "clientonly", client_only);
    // This CA is written to no store, so the chain of its leaf stops without an issuer.
    TestPki foreign("Foreign CA");
    Leaf(foreign, "foreign", {});
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, u"MY");
  }
  void TearDown() override {
    CertCloseStore(store_, 0);
    InstanceTest::TearDown();
  }
  static void Leaf(const TestPki& pki, const std::string& name, LeafOptions o) {
    // "good" becomes good.example.test, the text the table searches for and checks as server name.
    o.common_name = name + ".example.test";
    o.dns_names = {o.common_name};
    pki.Issue("MY", name, o);
  }
  // The SSL policy result for the certificate whose subject contains `subject`.
  DWORD PolicyError(const char16_t* subject, const char16_t* server_name, DWORD* elements = nullptr) {
    PCCERT_CONTEXT cert =
        CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR, subject, nullptr);
    EXPECT_NE(cert, nullptr);
    if (cert == nullptr) return 0xFFFFFFFFu;
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage = {1, usages};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain));
    std::u16string name = server_name ? server_name : u"";
    // `ssl` points into `name`, which must therefore live until the policy call returns. A null
    // server name leaves the name check out.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof ssl, AUTHTYPE_SERVER, 0, server_name ? name.data() : nullptr};
    CERT_CHAIN_POLICY_PARA policy{sizeof policy, 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status{sizeof status, 0, 0, 0, nullptr};
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
    // The count has to be read before the chain is freed.
    if (elements) *elements = chain->rgpChain[0]->cElement;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
    return status.dwError;
  }
  HCERTSTORE store_ = nullptr;
};

TEST_F(CertChainTest, SslPolicyTable) {
  struct {
    const char* name;
    const char16_t* subject;
    const char16_t* server_name;
    HRESULT expected;
  } cases[] = {
      {"valid", u"good.example", u"good.example.test", 0},
      {"valid_without_name_check", u"good.example", nullptr, 0},
      {"other_name", u"good.example", u"node9.example.test", CERT_E_CN_NO_MATCH},
      {"self_signed", u"self.example", u"self.example.test", CERT_E_UNTRUSTEDROOT},
      {"issuer_not_trusted", u"foreign.example", u"foreign.example.test", CERT_E_CHAINING},
      {"expired", u"old.example", u"old.example.test", CERT_E_EXPIRED},
      {"client_usage_only", u"clientonly", u"clientonly.example.test", CERT_E_WRONG_USAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The CERT_E_ codes are negative HRESULTs, while dwError is unsigned, hence the cast.
    EXPECT_EQ(PolicyError(c.subject, c.server_name), static_cast<DWORD>(c.expected));
  }
  DWORD elements = 0;
  PolicyError(u"good.example", nullptr, &elements);
  // The leaf and its root make two elements.
  EXPECT_EQ(elements, 2u);
}

}  // namespace
