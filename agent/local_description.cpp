/*
 * Builds an XML description of the local computer and hands it out as a BSTR. The costly part
 * (names, release and management queries) is made in the first getLocalXML and kept as text in
 * m_document; later calls load that text and renew only the event, the address, the mask and the
 * security mode. forget() makes the next call build everything again. m_lock guards the kept
 * document and the cached domain, and since getLocalDomain takes it itself, getLocalXML has to ask
 * for the domain before locking.
 */
#include "agent/local_description.h"

#include "agent/adapter_choice.h"
#include "agent/agent_helpers.h"
#include "agent/bstr_text.h"
#include "common/registry_util.h"
#include "common/trace_helper.h"
#include "discovery/common/wmi_request.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/win_time.h"
#include "platform/kernel/account_lookup.h"
#include "platform/net/winsock.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/registry_api.h"
#include "platform/registry/workstation_info.h"

namespace zyl::agent {
namespace {

constexpr DWORD kDescriptionLevel = 0x2;
constexpr size_t kMaxDomainChars = 256;

struct ComputerQuery {
  const WCHAR* element;
  const WCHAR* property;
  const WCHAR* query;
};

// The order matters: the two constants below are positions in this table, counted from 1, at which
// getLocalXML takes its times. A row added or moved among the first seven changes what they
// measure.
constexpr ComputerQuery kComputerQueries[] = {
    {u"Win32_ComputerSystem_Model", u"Model", u"SELECT * FROM Win32_ComputerSystem"},
    {u"Win32_ComputerSystem_Manufacturer", u"Manufacturer", u"SELECT * FROM Win32_ComputerSystem"},
    {u"Win32_ComputerSystemProduct_IdentifyingNumber", u"IdentifyingNumber",
     u"SELECT * FROM Win32_ComputerSystemProduct"},
    {u"Win32_BaseBoard_SerialNumber", u"SerialNumber", u"SELECT * FROM Win32_BaseBoard"},
    {u"Win32_BaseBoard_Version", u"Version", u"SELECT * FROM Win32_BaseBoard"},
    {u"Win32_OperatingSystem", u"Version", u"SELECT Version FROM Win32_OperatingSystem"},
    {u"Win32_OperatingSystem_InstallDate", u"InstallDate", u"SELECT * FROM Win32_OperatingSystem"},
    {u"Win32_BIOS_SMBIOSBIOSVersion", u"SMBIOSBIOSVersion", u"SELECT * FROM Win32_BIOS"},
};
// The product query ends with the third element, the install-date query
// with the seventh.
constexpr size_t kProductQueryEnd = 3;
constexpr size_t kInstallDateQueryEnd = 7;

// Appends one management-class element to the document.
HRESULT CIMV2_ComputerQuery(const xml::xmlNode& root, const ComputerQuery& query) {
  discovery::CWMIRequest request;
  discovery::CWMIResult result(2);
  request.doRequest(result, u"CIMV2", u"%ls", query.query);
  // No result means no element in the document; with several, the first one is used after a
  // warning.
  if (result.getCount() < 1) {
    QvDTraceHelper::logError(kDescriptionLevel,
                             u"CComputer::CIMV2_ComputerQuery() failed!. Property(%ls) Query(%ls)",
                             query.property, query.query);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  if (result.getCount() > 1)
    QvDTraceHelper::logWarning(kDescriptionLevel,
                               u"CComputer::CIMV2_ComputerQuery() # > 1!. Property(%ls) Query(%ls)",
                               query.property, query.query);
  BSTR value = nullptr;
  const HRESULT hr = discovery::CWMIRequest::getPropertyString(result, 0, query.property, &value);
  if (FAILED(hr)) {
    SysFreeString(value);
    QvDTraceHelper::logWarning(
        kDescriptionLevel,
        u"CComputer::CIMV2_ComputerQuery() wmiResult.getProp(0,  ) failed!. Property(%ls) "
        u"Query(%ls)",
        query.property, query.query);
    return hr;
  }
  const std::u16string text = TakeBstr(value);
  QvDTraceHelper::logDebug(kDescriptionLevel,
                           u"CComputer::CIMV2_ComputerQuery - pwszPropName(%ls) = %ls",
                           query.property, text.c_str());
  return xml::xmlAppendChildText(root, query.element, text.c_str());
}

// The fallback stands in for a value that cannot be read. One that is present but empty comes back
// as empty text.
std::u16string RegistryText(const WCHAR* key, const WCHAR* name, const WCHAR* fallback) {
  BSTR value = nullptr;
  if (FAILED(CRegistryUtil::getStr(HKEY_LOCAL_MACHINE, key, name, &value)) || !value) {
    SysFreeString(value);
    return fallback;
  }
  std::u16string text = TakeBstr(value);
  // A stored terminator counts in the BSTR's length.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

}  // namespace

CLocalDescription::CLocalDescription(CIP* adapter, std::function<DWORD()> secMode)
    : m_adapter(adapter), m_secMode(std::move(secMode)) {}

namespace {

// The workstation's workgroup or domain at level 100; empty on failure, with
// the failure in *result.
std::u16string WorkstationGroup(NET_API_STATUS* result) {
  LPBYTE buffer = nullptr;
  *result = NetWkstaGetInfo(nullptr, 100, &buffer);
  std::u16string group;
  if (*result == NERR_Success && buffer) {
    const auto* info = reinterpret_cast<const WKSTA_INFO_100*>(buffer);
    // The name is copied because it lies in the buffer that is freed below.
    if (info->wki100_langroup) group = info->wki100_langroup;
  }
  NetApiBufferFree(buffer);
  return group;
}

}  // namespace

std::u16string CLocalDescription::getLocalDomain() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Only a non-empty name counts as cached, so a failed or empty answer is asked for again at the
  // next call. forget() leaves the name in place.
  if (m_domain.empty()) {
    NET_API_STATUS result = NERR_Success;
    std::u16string group = WorkstationGroup(&result);
    if (result != NERR_Success) {
      QvDTraceHelper::logError(kDescriptionLevel, u"CComputer::getLocalDomain - Failed! hr(0x%x)",
                               static_cast<unsigned>(HRESULT_FROM_WIN32(result)));
      // Once more with the sockets started, as the query may need them.
      WSADATA data;
      const bool started = WSAStartup(MAKEWORD(1, 1), &data) == 0;
      group = WorkstationGroup(&result);
      // Windows Sockets counts its starts, so the cleanup is paired with a successful start only;
      // an extra one could end the sockets for the rest of the process.
      if (started) WSACleanup();
    }
    if (result == NERR_Success) {
      m_domain = group;
      if (m_domain.size() > kMaxDomainChars) m_domain.resize(kMaxDomainChars);
    }
  }
  return m_domain;
}

void CLocalDescription::forget() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Clearing the flag is what forces the rebuild: getLocalXML then starts from an empty root
  // element instead of m_document.
  m_staticBuilt = false;
  m_document.clear();
}

HRESULT CLocalDescription::getLocalXML(const WCHAR* event, BSTR* out) {
  if (!event || !out) return E_POINTER;
  *out = nullptr;
  const DWORD started = GetTickCount();
  std::u16string ip;
  std::u16string mask;
  if (m_adapter) {
    // Address and mask are copied under one adapter lock so that they belong together. It is
    // released before m_lock is taken, so the two are never held at once here.
    m_adapter->Lock();
    ip = m_adapter->CurrentAdapter().m_wszIP;
    mask = m_adapter->CurrentAdapter().m_wszMask;
    m_adapter->Unlock();
  }
  // The mask is replaced along with the address, even if the adapter gave one, so the pair comes
  // from a single source.
  if (ip.empty()) {
    ip = RegistryText(kDiscoveryKey, u"LocalIP", u"");
    mask = RegistryText(kDiscoveryKey, u"LocalMask", u"");
  }
  const std::u16string domain = getLocalDomain();

  std::lock_guard<std::mutex> guard(m_lock);
  const bool build = !m_staticBuilt;
  xml::xmlNode root;
  HRESULT hr = xml::xmlLoad(build ? u"<UBXComputer/>" : m_document.c_str(), &root);
  if (FAILED(hr)) return hr;
  if (build) {
    xml::xmlAppendChildText(root, u"Computer", LocalComputerName());
    xml::xmlAppendChildText(root, u"Domain", domain.c_str());
    xml::xmlAppendChildText(root, u"State", u"Connected");
    if (m_secMode)
      xml::xmlAppendChildText(
          root, u"UBX",
          RegistryText(kUbxReleaseKey, u"Release", u"V00.00.00.00_00.00.00.00").c_str());
  }
  // These values change between calls and are set, not appended, because a reloaded document
  // already holds them from the call before.
  xml::xmlSetChildText(root, u"Event", event);
  xml::xmlSetChildText(root, u"IP", ip.c_str());
  xml::xmlSetChildText(root, u"IPMask", mask.c_str());
  // m_secMode runs with m_lock held, so it must not call getLocalXML, getLocalDomain or forget()
  // on this object; that would deadlock.
  if (m_secMode) xml::xmlSetChildNumber(root, u"SecMode", m_secMode());
  // Both marks start equal, so a call that builds nothing reports 0 ms for the middle part.
  DWORD product_done = GetTickCount();
  DWORD install_done = product_done;
  if (build) {
    for (size_t i = 0; i < std::size(kComputerQueries); ++i) {
      // The result is ignored on purpose of the loop going on: a failed query costs its own
      // element and the rest still follow. As m_staticBuilt is set afterwards regardless, the
      // element stays absent until forget() causes a rebuild.
      CIMV2_ComputerQuery(root, kComputerQueries[i]);
      if (i + 1 == kProductQueryEnd) product_done = GetTickCount();
      if (i + 1 == kInstallDateQueryEnd) install_done = GetTickCount();
    }
    m_staticBuilt = true;
    ++m_staticBuilds;
  }
  m_document = XmlOf(root);
  if (m_document.empty()) return E_OUTOFMEMORY;
  hr = GiveText(m_document, out);
  const DWORD finished = GetTickCount();
  // The tick counter wraps, but unsigned subtraction still gives the right span: from 0xFFFFFFF0
  // to 0x10 is 32 ms. With a start at 1000, marks at 1300 and 1450 and the end at 1600, the parts
  // are 300, 150 and 150, and the total of 600 brings the warning.
  const int total = static_cast<int>(finished - started);
  const int first = static_cast<int>(product_done - started);
  const int second = static_cast<int>(install_done - product_done);
  const int rest = static_cast<int>(finished - install_done);
  if (total > 500)
    QvDTraceHelper::logWarning(
        kDescriptionLevel, u" CComputer::getLocalXML - long runtime detected: %d ms ((%d, %d, %d)",
        total, first, second, rest);
  else if (build)
    QvDTraceHelper::logDebug(kDescriptionLevel,
                             u" CComputer::getLocalXML - runtime %d ms ((%d, %d, %d)", total, first,
                             second, rest);
  return hr;
}

}  // namespace zyl::agent
