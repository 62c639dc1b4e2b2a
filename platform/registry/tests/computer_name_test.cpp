// The computer name: configured in the instance's registry, else derived from
// the host name. Host names are set inside a private UTS namespace of a child.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"

namespace zyl::test {
namespace {

constexpr auto kChildWait = std::chrono::seconds(20);

std::string NameOf(COMPUTER_NAME_FORMAT format) {
  DWORD size = 0;
  if (GetComputerNameExA(format, nullptr, &size) || GetLastError() != ERROR_MORE_DATA) return "<size?>";
  std::string name(size, '\0');
  if (!GetComputerNameExA(format, name.data(), &size)) return "<fail>";
  name.resize(size);
  return name;
}

// Sets the host name given as argument in a UTS namespace of its own and
// prints every form of the computer name.
ZYL_CHILD(computer_name_forms) {
  if (unshare(CLONE_NEWUTS) != 0) return 10;
  const std::string& host = args.at(0);
  if (sethostname(host.data(), host.size()) != 0) return 11;
  char plain[64];
  DWORD size = sizeof(plain);
  if (!GetComputerNameA(plain, &size)) return 12;
  ChildSay(std::string("netbios=") + plain);
  ChildSay("dnshost=" + NameOf(ComputerNameDnsHostname));
  ChildSay("dnsdomain=" + NameOf(ComputerNameDnsDomain));
  ChildSay("fqdn=" + NameOf(ComputerNameDnsFullyQualified));
  ChildSay("physical=" + NameOf(ComputerNamePhysicalNetBIOS));
  return 0;
}

// Configures the computer name given as argument in the instance's registry.
ZYL_CHILD(computer_name_configure) {
  const std::u16string name = zyl::platform::Utf8ToUtf16Lossy(args.at(0));
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                         u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                         u"ComputerName", REG_SZ, name.c_str(),
                         static_cast<DWORD>((name.size() + 1) * 2)) == ERROR_SUCCESS
             ? 0
             : 2;
}

struct NameCase {
  const char* label;
  std::string host;
  std::string configured;  // empty: none in the registry
  std::string netbios, dns_host, dns_domain, fqdn;
};

class ComputerNameTest : public InstanceTest {};

TEST_F(ComputerNameTest, ConfiguredNameElseTheHostNameCutAndUpperCased) {
  const NameCase cases[] = {
      {"short host", "plant7", "", "PLANT7", "plant7", "", "plant7"},
      {"host with domain", "scada-01.site.example.org", "", "SCADA-01", "scada-01", "site.example.org",
       "scada-01.site.example.org"},
      {"long host cut at 15", "averyverylonghostname.lan", "", "AVERYVERYLONGHO", "averyverylonghostname",
       "lan", "averyverylonghostname.lan"},
      {"configured name wins", "host-a.lan", "STATION12", "STATION12", "STATION12", "lan", "STATION12.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempInstance instance;  // a fresh registry per case
    if (!c.configured.empty()) {
      std::u16string value = zyl::platform::Utf8ToUtf16Lossy(c.configured);
      ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                u"ComputerName", REG_SZ, value.c_str(),
                                static_cast<DWORD>((value.size() + 1) * 2)),
                static_cast<LSTATUS>(ERROR_SUCCESS));
    }
    auto child = ChildProcess::Start("computer_name_forms", {c.host});
    const std::pair<const char*, std::string> expected[] = {
        {"netbios", c.netbios}, {"dnshost", c.dns_host}, {"dnsdomain", c.dns_domain},
        {"fqdn", c.fqdn},       {"physical", c.netbios}};
    for (const auto& [what, value] : expected) {
      auto line = child.ReadLine(kChildWait);
      ASSERT_TRUE(line.has_value()) << what;
      EXPECT_EQ(*line, std::string(what) + "=" + value);
    }
    EXPECT_EQ(child.Wait(kChildWait), 0);
  }
}

TEST_F(ComputerNameTest, ShortBuffersReportTheSizeNeeded) {
  std::u16string configured = u"NODE-ALPHA";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                            u"ComputerName", REG_SZ, configured.c_str(), 22),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = 10;  // one short: the name has 10 characters
  EXPECT_FALSE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 11u);
  ASSERT_TRUE(GetComputerNameW(buffer, &size));
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::u16string(buffer), configured);

  size = 0;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameNetBIOS, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 11u);
  size = 5;
  EXPECT_FALSE(GetComputerNameExW(ComputerNameMax, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  char narrow[4];
  size = sizeof(narrow);
  EXPECT_FALSE(GetComputerNameA(narrow, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 11u);
}

// The name is asked for at every connection and kept between questions:
// each change of the configuration (in this process or another) is seen at
// the next question, and so is the switch to another instance.
TEST_F(ComputerNameTest, EachChangeOfTheConfiguredNameIsSeenAtTheNextQuestion) {
  const WCHAR* key = u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
  auto configure = [&](const std::u16string& name) {
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, u"ComputerName", REG_SZ, name.c_str(),
                           static_cast<DWORD>((name.size() + 1) * 2));
  };
  auto current = [] {
    WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(buffer, &size) ? std::u16string(buffer) : std::u16string(u"<fail>");
  };
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string derived(host, std::strcspn(host, "."));
  derived = derived.substr(0, MAX_COMPUTERNAME_LENGTH);
  for (char& c : derived) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  ASSERT_EQ(configure(u"STATION-A"), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(current(), u"STATION-A");
  EXPECT_EQ(current(), u"STATION-A");
  ASSERT_EQ(configure(u"STATION-B"), static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(current(), u"STATION-B");
  // Changed by another process.
  ASSERT_EQ(ChildProcess::Start("computer_name_configure", {"STATION-C"}).Wait(kChildWait), 0);
  EXPECT_EQ(current(), u"STATION-C");
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, u"ComputerName"),
            static_cast<LSTATUS>(ERROR_SUCCESS));
  EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(current()), derived);
  {
    TempInstance other;
    ASSERT_EQ(configure(u"OTHER-INSTANCE"), static_cast<LSTATUS>(ERROR_SUCCESS));
    EXPECT_EQ(current(), u"OTHER-INSTANCE");
  }
}

}  // namespace
}  // namespace zyl::test
