// Both security packages exist in every build: the certificate-based one
// and Negotiate (Kerberos through GSS-API), whose credential handshake the
// TCP transport's key modes rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/security/sspi.h"
#include "tests/support/instance_fixture.h"

namespace {

// The check goes by the name in the returned record, so an alias or another spelling must lead to
// one of two names: schannel gives CredSSP, while NEGOTIATE and Kerberos give Negotiate.
TEST(SecurityPackagesTest, EveryPackageNameIsKnown) {
  struct Case {
    const char16_t* asked;
    const char16_t* name;
  } cases[] = {{u"CredSSP", u"CredSSP"},     {u"schannel", u"CredSSP"},   {u"Negotiate", u"Negotiate"},
               {u"NEGOTIATE", u"Negotiate"}, {u"Kerberos", u"Negotiate"}};
  for (const auto& c : cases) {
    PSecPkgInfoW info = nullptr;
    // Fatal on failure because the next line dereferences info, which would still be null.
    ASSERT_EQ(QuerySecurityPackageInfoW(const_cast<LPWSTR>(c.asked), &info), SEC_E_OK)
        << std::string(c.asked, c.asked + std::char_traits<char16_t>::length(c.asked));
    EXPECT_EQ(std::u16string(info->Name), c.name);
    FreeContextBuffer(info);
  }
  PSecPkgInfoW info = nullptr;
  EXPECT_EQ(QuerySecurityPackageInfoW(const_cast<LPWSTR>(u"NTLM"), &info), SEC_E_SECPKG_NOT_FOUND);

  ULONG count = 0;
  PSecPkgInfoW all = nullptr;
  ASSERT_EQ(EnumerateSecurityPackagesW(&count, &all), SEC_E_OK);
  std::set<std::u16string> names;
  // The names are copied out before the array is released. Comparing as a set leaves the order of
  // enumeration open.
  for (ULONG i = 0; i < count; ++i) names.insert(all[i].Name);
  FreeContextBuffer(all);
  EXPECT_EQ(names, (std::set<std::u16string>{u"CredSSP", u"Negotiate"}));
}

// Restores an environment variable when it goes.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // old_ stays empty when the variable was not set, so the destructor can tell "remove it again"
    // from "put the old text back". The name is kept as a bare pointer and must outlive the
    // object, as the literals used here do.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Without a Kerberos ticket the outgoing Negotiate credentials are missing,
// not the package.
TEST(SecurityPackagesTest, NegotiateWithoutTicketLacksCredentialsNotThePackage) {
  zyl::test::TempInstance dir;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the Kerberos library reads it.
  std::ofstream(dir.Path("krb5.conf")) << "[libdefaults]\n default_realm = NOWHERE.TEST\n";
  // The three guards are declared after dir and so are destroyed first: the variables are back to
  // their old values before the directory goes.
  ScopedEnv config("KRB5_CONFIG", dir.Path("krb5.conf"));
  ScopedEnv cache("KRB5CCNAME", "FILE:" + dir.Path("no.ccache"));
  ScopedEnv client_keytab("KRB5_CLIENT_KTNAME", "FILE:" + dir.Path("no.keytab"));
  CredHandle handle;
  const SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(u"Negotiate"), SECPKG_CRED_OUTBOUND, nullptr,
                                nullptr, nullptr, nullptr, &handle, nullptr);
  // The exact error is left open; just "package not found" is ruled out. Should credentials be
  // acquired after all, the handle has to be freed.
  EXPECT_NE(status, SEC_E_SECPKG_NOT_FOUND);
  if (status == SEC_E_OK) FreeCredentialsHandle(&handle);
}

}  // namespace
