// A test double of the distribution configuration DistribConfig, as an
// in-process server library that the program under test loads. Never
// shipped.
//
// IDistConfAdmin::GetRedundantHosts answers what the test wrote to
// HKLM\Software\ZylTest\DistribConfigDouble: "Hosts" (REG_MULTI_SZ: first
// host, second host, first host, ... one pair after the other) as the
// two-dimensional table of VARIANTs the real one answers; "Answer"
// (REG_DWORD) 1 fails the call with E_FAIL, 2 answers a BSTR in place of
// the table, 3 answers a table of one column. Every other method answers
// E_NOTIMPL.
#include "tests/doubles/distrib_config_double.h"

#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/comkit/inproc_server.h"
#include "platform/comkit/object.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"
#include "platform/registry/registry_api.h"

namespace {

using zyl::test::HostsAnswer;

constexpr const WCHAR* kKey = u"Software\\ZylTest\\DistribConfigDouble";

std::vector<std::u16string> ReadHosts() {
  std::vector<std::u16string> hosts;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Hosts", RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &size) != ERROR_SUCCESS)
    return hosts;
  std::u16string buffer(size / sizeof(WCHAR) + 1, u'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Hosts", RRF_RT_REG_MULTI_SZ, nullptr, buffer.data(),
                   &size) != ERROR_SUCCESS)
    return hosts;
  for (size_t at = 0; at < buffer.size() && buffer[at] != 0;) {
    std::u16string one(buffer.c_str() + at);
    at += one.size() + 1;
    hosts.push_back(one);
  }
  return hosts;
}

HostsAnswer ReadAnswer() {
  DWORD answer = 0, size = sizeof answer;
  RegGetValueW(HKEY_LOCAL_MACHINE, kKey, u"Answer", RRF_RT_REG_DWORD, nullptr, &answer, &size);
  switch (answer) {
    case 1:
      return HostsAnswer::kFailure;
    case 2:
      return HostsAnswer::kNotAnArray;
    case 3:
      return HostsAnswer::kOneColumn;
    default:
      return HostsAnswer::kTable;
  }
}

class DistribConfigDouble : public zyl::com::ObjectRoot, public zyl::test::DistribConfigAdminDouble {
 public:
  using Interfaces = zyl::com::InterfaceMap<zyl::com::Implements<IDistConfAdmin>>;

  STDMETHODIMP GetRedundantHosts(VARIANT* hosts) override {
    const std::vector<std::u16string> names = ReadHosts();
    const HostsAnswer answer = ReadAnswer();
    zyl::test::HostPairs pairs;
    for (size_t at = 0; at + 1 < names.size(); at += 2) pairs.emplace_back(names[at], names[at + 1]);
    // The not-a-table form names the first host, also a lone one.
    if (answer == HostsAnswer::kNotAnArray && pairs.empty() && !names.empty())
      pairs.emplace_back(names[0], u"");
    return zyl::test::AnswerRedundantHosts(pairs, answer, hosts);
  }
};

const zyl::com::ClassEntry kClasses[] = {
    zyl::com::ClassEntryFor<DistribConfigDouble>({.clsid = &CLSID_DistribConfig,
                                                  .description = u"DistribConfig test double",
                                                  .threading_model = u"Both"}),
};

zyl::com::InprocServer g_server(kClasses);

}  // namespace

ZYL_COM_INPROC_SERVER_EXPORTS(g_server)
