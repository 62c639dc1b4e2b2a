// Shared by the map tests: an agent host that records what the computer
// map asks of it, with a clock the test sets.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/bstr_text.h"
#include "agent/computer_map.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent::test {

// Plays the host side of the computer map for tests and keeps what it is asked in plain public
// fields. A test steers it by setting `now`, `registerResult`, `postResult` and the local name and
// address, lets the map run, then compares the recorded lists and counters. Resolver entries and
// live watches are held as state, so removing an unknown one is reported as an error; the other
// calls are only counted or appended.
class RecordingMapHost : public IComputerMapHost {
 public:
  DWORD TickCount() override { return now; }
  HRESULT SetResolverEntry(const WCHAR* name, DWORD address) override {
    resolver[name] = address;
    return S_OK;
  }
  HRESULT RemoveResolverEntry(const WCHAR* name) override {
    // `erase` returns how many entries went, so a second removal of the same name gives
    // ERROR_NOT_FOUND.
    return resolver.erase(name) ? S_OK : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  void ClearResolver() override { resolver.clear(); }
  HRESULT RegisterHostWatch(const WCHAR* hosts, void** handle) override {
    // Recorded before the result is checked: a refused registration shows up in `registered` but
    // not in `live`.
    registered.push_back(hosts);
    if (FAILED(registerResult)) return registerResult;
    *handle = reinterpret_cast<void*>(++lastHandle);
    live.push_back(*handle);
    return S_OK;
  }
  HRESULT UnregisterHostWatch(void* handle) override {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (*it == handle) {
        live.erase(it);
        return S_OK;
      }
    }
    // Fails the running test even when the caller ignores the returned error, so a double release
    // of a watch can't pass unnoticed.
    ADD_FAILURE() << "unregistering a watch that is not registered";
    return E_INVALIDARG;
  }
  HRESULT LocalDescription(const WCHAR* event, BSTR* xml) override {
    ++descriptions;
    const std::u16string text =
        u"<UBXComputer><Computer>" + localName +
        u"</Computer><Domain>WORKGROUP</Domain>"
        u"<State>Connected</State><Event>" +
        event + u"</Event><IP>" + localIp +
        u"</IP><IPMask>255.255.255.0</IPMask><SecMode>65537</SecMode></UBXComputer>";
    *xml = SysAllocString(text.c_str());
    // The string is newly allocated on each call and belongs to the caller.
    return S_OK;
  }
  void ForgetLocalDescription() override { ++forgotten; }
  bool PostPingState(bool reachable, const WCHAR* address) override {
    posted.emplace_back(reachable, address);
    return postResult;
  }

  DWORD now = 1000;
  std::u16string localName = u"PCB";
  std::u16string localIp = u"10.0.0.2";
  std::map<std::u16string, DWORD> resolver;
  std::vector<std::u16string> registered;
  std::vector<void*> live;
  // Incremented before use, so the first handle is 1 and a successful registration does not hand
  // out null.
  uintptr_t lastHandle = 0;
  HRESULT registerResult = S_OK;
  int descriptions = 0;
  int forgotten = 0;
  std::vector<std::pair<bool, std::u16string>> posted;
  bool postResult = true;
};

// A remote computer's description as its join telegram carries it.
inline std::u16string ComputerXml(const std::u16string& name, const std::u16string& ip,
                                  const std::u16string& extra = u"") {
  // `extra` lands just before the closing tag, which lets a test add elements such as SecMode.
  return u"<UBXComputer><Computer>" + name +
         u"</Computer><Domain>WORKGROUP</Domain><Event>Startup</Event><IP>" + ip +
         u"</IP><IPMask>255.255.255.0</IPMask>" + extra + u"</UBXComputer>";
}

inline std::u16string TakeText(BSTR text) { return TakeBstr(text); }

// ASCII texts for test messages.
inline std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The text at `path` of an XML text, empty when absent.
inline std::u16string TextAt(const WCHAR* xml, const WCHAR* path) {
  BSTR text = nullptr;
  xml::xmlGetTextFromString(xml, path, &text);
  return TakeBstr(text);
}

}  // namespace zyl::agent::test
