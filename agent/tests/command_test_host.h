// A command host for the command-language tests: every request it is handed
// is written down as one line, and the lists it answers are fixed texts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/bstr_text.h"
#include "agent/command_language.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent::test {

inline std::string Narrow(const std::u16string& text) { return platform::Utf16ToUtf8Lossy(text); }
inline std::u16string Wide(const std::string& text) { return platform::Utf8ToUtf16Lossy(text); }

class RecordingCommandHost : public ICommandHost {
 public:
  explicit RecordingCommandHost(std::string computers = "<ComputerList><Computer>HOST</Computer></ComputerList>")
      : computers_(std::move(computers)) {}

  HRESULT GetObjectList(const xml::xmlNode& request, BSTR* answer) override {
    Note("objects " + Narrow(ChildText(request, u"Filter/Type")));
    return GiveText(u"<ObjectList></ObjectList>", answer);
  }
  HRESULT GetComputerList(const xml::xmlNode&, BSTR* answer) override {
    Note("computers");
    return GiveText(Wide(computers_), answer);
  }
  HRESULT SetSinkData(const WCHAR*) override { return Note("sink"); }
  HRESULT RouteCommand(const xml::xmlNode&, const WCHAR*) override { return Note("route"); }
  HRESULT Refresh() override { return Note("refresh"); }
  HRESULT SaveSecSettings(const xml::xmlNode& settings) override {
    Note("save " + Narrow(ChildText(settings, u"NewPSK")));
    return save_result;
  }
  bool PostRestartCommunication(std::optional<std::u16string> settings) override {
    Note(settings ? "restart " + Narrow(*settings) : std::string("restart registry"));
    return post_result;
  }
  HRESULT ReadSecSettings(BSTR* answer) override {
    Note("security");
    return GiveText(u"<SecSettings><Allow>1</Allow></SecSettings>", answer);
  }
  HRESULT InterpretTelegram(const WCHAR* telegram) override { return Note("interpret " + Narrow(telegram)); }
  HRESULT Multicast(const WCHAR* telegram) override { return Note("multicast " + Narrow(telegram)); }
  HRESULT CentralTrace(const WCHAR* text) override { return Note("trace " + Narrow(text)); }
  HRESULT ResolveShare(const WCHAR* host, const WCHAR* share, BSTR* path) override {
    Note("share " + Narrow(host) + " " + Narrow(share));
    return GiveText(u"/srv/" + std::u16string(share), path);
  }
  HRESULT JoinMulticast() override { return Note("join"); }
  HRESULT LeaveMulticast() override { return Note("leave"); }
  void Sleep(DWORD milliseconds) override { Note("sleep " + std::to_string(milliseconds)); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }

  HRESULT save_result = S_OK;
  bool post_result = true;

 private:
  HRESULT Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(call);
    return S_OK;
  }

  std::string computers_;
  std::mutex lock_;
  std::vector<std::string> calls_;
};

}  // namespace zyl::agent::test
