#include "discovery/odi_library.h"

#include <atomic>
#include <mutex>

#include "common/base/lazy_elsmere_link.h"
#include "common/registry_util.h"
#include "ostrig.h"
#include "platform/apartment/activation.h"
#include "platform/base/environment.h"
#include "platform/base/errors.h"
#include "platform/base/format.h"
#include "platform/base/format_message.h"
#include "platform/base/wide_string.h"
#include "platform/module/module.h"
#include "platform/oleaut/bstr.h"
#include "platform/registry/computer_name.h"
#include "platform/registry/registry_api.h"

namespace zyl::discovery {
namespace {

constexpr size_t kNameChars = 255;
constexpr size_t kIdentityChars = 291;

std::u16string ReadComputerName() {
  WCHAR name[kNameChars + 1] = {};
  DWORD size = kNameChars + 1;
  if (!GetComputerNameW(name, &size)) return std::u16string();
  return std::u16string(name, size < kNameChars ? size : kNameChars);
}

std::u16string MakeProcessIdentity() {
  WCHAR path[MAX_PATH * 4] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  if (length == 0) return std::u16string();
  const std::u16string full(path, length);
  const size_t slash = full.find_last_of(u"/\\");
  if (slash == std::u16string::npos) return std::u16string();
  WCHAR identity[kIdentityChars + 1] = {};
  _snwprintf(identity, kIdentityChars, u"%ls[PID:%ld]", full.substr(slash + 1).c_str(),
             static_cast<LONG>(GetCurrentProcessId()));
  return identity;
}

int InfoCallback(const WCHAR*);

// What the library holds from its loading to its unloading. The diagnosis
// object is made at the first trace: the diagnosis library's factory starts
// a thread, which must not happen while the loader loads this library.
struct LibraryState {
  LibraryState() = default;
  ~LibraryState() { link.Close(); }
  CDiagnosisBase* Diagnosis() {
    return link.Get([](zyl::diagnosis::ElsmereLink& opening) { return opening.Open(u"Scarrow", &InfoCallback); });
  }

  // Read at first use and kept (a library loaded before its process
  // chose its instance must not read another instance's name).
  std::once_flag namesOnce;
  std::u16string headerName;
  std::u16string identity;
  zyl::diagnosis::LazyElsmereLink link;
  std::atomic<DWORD> commands{0};
  std::mutex nameLock;  // guards cachedName
  std::u16string cachedName;
  bool nameRead = false;
};

LibraryState& State() {
  static LibraryState state;
  return state;
}

int InfoCallback(const WCHAR*) {
  if (CDiagnosisBase* diagnosis = State().link.object())
    diagnosis->WriteW(u"ZylDiscovery no details avilabe");
  return 0;
}

LibraryState& Names() {
  LibraryState& state = State();
  std::call_once(state.namesOnce, [&state] {
    state.headerName = ReadComputerName();
    state.identity = MakeProcessIdentity();
  });
  return state;
}

}  // namespace

bool TraceEnabled(DWORD type, DWORD level) {
  CDiagnosisBase* diagnosis = State().Diagnosis();
  return diagnosis && diagnosis->IsTraceEnabled(type, level);
}

void Trace(DWORD type, DWORD level, const WCHAR* format, ...) {
  CDiagnosisBase* diagnosis = State().Diagnosis();
  if (!diagnosis || !diagnosis->IsTraceEnabled(type, level)) return;
  va_list args;
  va_start(args, format);
  BSTR line = xml::xmlFormatString(format, args);
  va_end(args);
  if (line) diagnosis->TraceTextW(type, level, line);
  SysFreeString(line);
}

const WCHAR* ProcessIdentity() { return Names().identity.c_str(); }
const WCHAR* HeaderComputerName() { return Names().headerName.c_str(); }
DWORD NextCommandNumber() { return State().commands.fetch_add(1) + 1; }

HRESULT CreateAgent(IOstrigComp** agent) {
  *agent = nullptr;
  return CoCreateInstance(CLSID_OstrigComp, nullptr, CLSCTX_LOCAL_SERVER, IID_IOstrigComp,
                          reinterpret_cast<void**>(agent));
}

HRESULT talkByString(const WCHAR* command, BSTR* answer) {
  Text input(SysAllocString(command));
  if (command && !input.get()) return E_OUTOFMEMORY;
  IOstrigComp* agent = nullptr;
  HRESULT hr = CreateAgent(&agent);
  if (FAILED(hr)) return hr;
  Text scratch;
  hr = agent->TalkByString(input.get(), answer ? answer : scratch.out());
  agent->Release();
  return hr;
}

HRESULT talkByXDOM(const xml::xmlNode& element, BSTR* answer) {
  Text text;
  const HRESULT hr = xml::xmlGetXml(element, text.out());
  if (FAILED(hr)) return hr;
  return talkByString(text.get(), answer);
}

// ---- Helper set ----

bool isRemoteCommunicationBlocked() {
  const DWORD by_default = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecurityByDefault", 1);
  const DWORD kMissing = 0xFFFFFFFFu;
  const bool remote_set =
      CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", kMissing) != kMissing ||
      CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 0) != 0;
  DWORD secure = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", kMissing);
  if (secure == kMissing &&
      CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", 0) == 0) {
    const std::u16string security = std::u16string(kDiscoveryKey) + u"\\Security";
    secure = CRegistryUtil::getDWORD(HKEY_LOCAL_MACHINE, security.c_str(), u"Level", 0);
    CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"SecureCommunication", secure);
  }
  if (by_default != 0 && !remote_set) {
    if (secure == 1) CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1);
    return secure == 0;
  }
  if (by_default == 0 && !remote_set)
    CRegistryUtil::setDWORD(HKEY_LOCAL_MACHINE, kDiscoveryKey, u"RemoteCommunication", 1);
  return false;
}

std::u16string getLocalComputerName() {
  LibraryState& state = State();
  std::lock_guard<std::mutex> lock(state.nameLock);
  if (!state.nameRead) {
    state.cachedName = ReadComputerName();
    state.nameRead = true;
  }
  return state.cachedName;
}

bool refreshLocalComputerName() {
  const std::u16string name = ReadComputerName();
  LibraryState& state = State();
  std::lock_guard<std::mutex> lock(state.nameLock);
  state.cachedName = name;
  state.nameRead = true;
  return !name.empty();
}

std::u16string resolveComputerAlias(const WCHAR* name) {
  if (!name) return std::u16string();
  if (_wcsicmp(name, u".") == 0 || _wcsicmp(name, u"LOCAL") == 0 || _wcsicmp(name, u"THIS") == 0)
    return getLocalComputerName();
  return name;
}

bool isLocalComputerName(const WCHAR* name) {
  return name && _wcsicmp(name, ReadComputerName().c_str()) == 0;
}

DWORD ipStringToAddress(const WCHAR* text) {
  if (!text || wcslen(text) < 7) return 0;
  DWORD parts[4] = {};
  const WCHAR* at = text;
  for (int i = 0; i < 4; ++i) {
    if (*at < u'0' || *at > u'9') return 0;
    DWORD value = 0;
    while (*at >= u'0' && *at <= u'9') value = value * 10 + static_cast<DWORD>(*at++ - u'0');
    parts[i] = value;
    if (i < 3 && *at++ != u'.') return 0;
  }
  if (*at != 0) return 0;
  return parts[0] + parts[1] * 256u + parts[2] * 65536u + parts[3] * 16777216u;
}

bool ipAddressToString(DWORD address, WCHAR* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  const int written = _snwprintf(buffer, size, u"%d.%d.%d.%d", static_cast<int>(address & 0xFF),
                                 static_cast<int>((address >> 8) & 0xFF), static_cast<int>((address >> 16) & 0xFF),
                                 static_cast<int>(address >> 24));
  if (written < 0 || static_cast<size_t>(written) >= size) {
    buffer[0] = 0;
    return false;
  }
  return true;
}

std::u16string AddressText(DWORD address) {
  WCHAR text[16] = {};
  ipAddressToString(address, text, 16);
  return text;
}

HRESULT formatIPSegment(DWORD address, DWORD mask, WCHAR* buffer, size_t size) {
  // The mask with its first octet as the most significant byte.
  const DWORD host_order = ((mask & 0xFF) << 24) | ((mask & 0xFF00) << 8) | ((mask >> 8) & 0xFF00) | (mask >> 24);
  int prefix = 0;
  if (host_order != 0) {
    int zeros = 0;
    while (((host_order >> zeros) & 1u) == 0) ++zeros;
    prefix = 32 - zeros;
  }
  if (buffer && size) _snwprintf(buffer, size, u"%ls/%d", AddressText(address & mask).c_str(), prefix);
  return S_OK;
}

bool isSameMacAddress(const WCHAR* a, const WCHAR* b) {
  if (!a || !b || wcslen(a) < 3 || wcslen(b) < 3) return false;
  std::u16string copy(a);
  for (WCHAR& c : copy) {
    if (c == a[2]) c = b[2];
  }
  return _wcsicmp(copy.c_str(), b) == 0;
}

LONG replaceAll(const WCHAR* text, const WCHAR* pattern, const WCHAR* replacement, BSTR* result) {
  return xml::xmlReplaceAll(text, pattern, replacement, result);
}

DWORD parseHexOrDecimal(const WCHAR* text) {
  if (!text) return 0;
  if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) return wcstoul(text + 2, nullptr, 16);
  return wcstoul(text, nullptr, 10);
}

BSTR formatBSTR(const WCHAR* format, ...) {
  va_list args;
  va_start(args, format);
  BSTR text = xml::xmlFormatString(format, args);
  va_end(args);
  return text;
}

DWORD getTickDifference(DWORD start, DWORD now) { return now >= start ? now - start : 0xFFFFFFFFu - start + now; }

void getErrorText(DWORD error, WCHAR* buffer, size_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      buffer, static_cast<DWORD>(size), nullptr);
  if (length == 0) return;
  if (WCHAR* feed = wcsrchr(buffer, u'\n')) *feed = 0;
  if (WCHAR* ret = wcsrchr(buffer, u'\r')) *ret = 0;
}

// ---- Text ----

Text::~Text() { SysFreeString(m_text); }
BSTR* Text::out() {
  SysFreeString(m_text);
  m_text = nullptr;
  return &m_text;
}
BSTR Text::release() {
  BSTR text = m_text;
  m_text = nullptr;
  return text;
}
std::u16string Text::str() const { return m_text ? std::u16string(m_text, SysStringLen(m_text)) : std::u16string(); }

}  // namespace zyl::discovery
