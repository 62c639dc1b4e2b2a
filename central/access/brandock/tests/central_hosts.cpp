#include "central/access/brandock/tests/central_hosts.h"

#include <arpa/inet.h>

#include "common/security/psk_setting.h"
#include "platform/apartment/com_apartment.h"
#include "platform/base/utf.h"
#include "platform/registry/registry_api.h"
#include "tests/support/test_hosts.h"

namespace rpc_lib_road {

namespace {

// The inbound TCP port of every host's central communication.
constexpr DWORD kRpcPort = 47363;
constexpr const char* kPassPhrase = "tandrel-pair-hosts";

void SetText(const WCHAR* key, const WCHAR* name, const std::u16string& value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

void SetDword(const WCHAR* key, const WCHAR* name, DWORD value) {
  RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof(value));
}

}  // namespace

std::string CentralCommunication::Start() {
  const DWORD opened = computers_.open();
  if (opened != 0 && opened != ERROR_ALREADY_EXISTS) return "computer names";
  for (int host = 0; host < 3; ++host) {
    const std::string address = zyl::test::TestNetwork::Address(host);
    if (FAILED(computers_.setEntry(kTestComputers[host], inet_addr(address.c_str()))))
      return "computer names";
  }
  const WCHAR* security = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";
  SetDword(security, u"Level", 1);
  SetDword(security, u"PortInbound", kRpcPort);
  zyl::tcp::CBCryptApi api(zyl::tcp::CBCryptApi::kModeGcm);
  zyl::tcp::SecretBytes key;
  if (!zyl::tcp::DerivePreSharedKey(api, zyl::platform::Utf8ToUtf16Lossy(kPassPhrase), &key) ||
      FAILED(zyl::tcp::WritePreSharedKey(key)))
    return "shared key";
  const WCHAR* tcp = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL\\Protocols\\1";
  SetText(tcp, u"ServerDLL64", u"Grendam_x64.dll");
  SetText(tcp, u"UsedEndpoint", zyl::platform::Utf8ToUtf16Lossy(std::to_string(kRpcPort)));
  SetDword(tcp, u"ReconnectAllowed", 1);
  SetDword(tcp, u"ConnectionRundownAllowed", 1);
  SetDword(u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\PROTOCOLS", u"ncacn_ip_tcp", 1);
  std::string failed = programs_.Start(HARBEK_PROGRAM, CORVALE_PROGRAM);
  if (failed.empty() && FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) failed = "COM";
  com_ = failed.empty();
  return failed;
}

std::string CentralCommunication::Start(int host) {
  SetText(u"System\\CurrentControlSet\\Control\\ComputerName\\ComputerName", u"ComputerName",
          kTestComputers[host]);
  return Start();
}

bool CentralCommunication::Stop() {
  if (com_) CoUninitialize();
  com_ = false;
  return programs_.Stop();
}

}  // namespace rpc_lib_road
