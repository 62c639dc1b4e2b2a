/*
 * Gives a test instance its DNS name by writing the host and domain parts as separate registry
 * strings.
 */
#include "transport/tcp/security/tests/security_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/registry/registry_api.h"

namespace zyl::tcp::test {

void SetComputerDnsName(const std::u16string& host, const std::u16string& domain) {
  const WCHAR* key = u"System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
  // A REG_SZ size is in bytes and includes the null: "node1" gives (5 + 1) * 2 = 12.
  auto bytes = [](const std::u16string& s) {
    return static_cast<DWORD>((s.size() + 1) * sizeof(char16_t));
  };
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"Hostname", REG_SZ, host.c_str(), bytes(host)),
      ERROR_SUCCESS);
  ASSERT_EQ(
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"Domain", REG_SZ, domain.c_str(), bytes(domain)),
      ERROR_SUCCESS);
}

}  // namespace zyl::tcp::test
