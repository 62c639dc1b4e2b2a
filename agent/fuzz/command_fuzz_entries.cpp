/*
 * Feeds arbitrary bytes to the command language and the remote command code and answers false when
 * a rule is broken. The two hosts take the agent's place: they do no real work but raise a flag
 * when a command reaches a handler that its origin does not allow, or when a text leaves that must
 * not. One entry passes a request straight to TalkByString; the other plays the same text first as
 * a reply and then as a command telegram. The flags are read after the calls have returned.
 */
#include "agent/fuzz/command_fuzz_entries.h"

#include <functional>
#include <optional>
#include <string>

#include "agent/bstr_text.h"
#include "agent/command_language.h"
#include "agent/remote_commands.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/utf.h"
#include "platform/oleaut/bstr.h"

namespace zyl::agent::fuzz {
namespace {

constexpr const WCHAR* kAwaited = u"Global\\Command(1:1:1)";

// Notes which handler ran and what it changes.
class CheckingHost : public ICommandHost {
 public:
  // The two list requests are open to every origin, so they skip the check in Use.
  HRESULT GetObjectList(const xml::xmlNode&, BSTR* answer) override { return GiveText(u"<ObjectList/>", answer); }
  HRESULT GetComputerList(const xml::xmlNode&, BSTR* answer) override {
    return GiveText(u"<ComputerList/>", answer);
  }
  HRESULT SetSinkData(const WCHAR*) override { return Use(kUserOnly); }
  HRESULT RouteCommand(const xml::xmlNode&, const WCHAR*) override { return Use(kUserOnly); }
  HRESULT Refresh() override { return Use(kUserOnly); }
  HRESULT SaveSecSettings(const xml::xmlNode&) override { return Use(kAdminOnly); }
  bool PostRestartCommunication(std::optional<std::u16string> settings) override {
    Use(kAdminOnly);
    // The pass phrase is never handed on.
    if (settings && settings->find(u"<NewPSK>") != std::u16string::npos &&
        settings->find(u"<NewPSK>*</NewPSK>") == std::u16string::npos) {
      broken = true;
    }
    return true;
  }
  HRESULT ReadSecSettings(BSTR* answer) override { return GiveText(u"<SecSettings/>", answer); }
  HRESULT InterpretTelegram(const WCHAR*) override { return Use(kAdminOnly); }
  HRESULT Multicast(const WCHAR*) override { return Use(kAdminOnly); }
  HRESULT CentralTrace(const WCHAR*) override { return Use(kUserOnly); }
  HRESULT ResolveShare(const WCHAR*, const WCHAR*, BSTR*) override { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
  HRESULT JoinMulticast() override { return Use(kAdminOnly); }
  HRESULT LeaveMulticast() override { return Use(kAdminOnly); }
  void Sleep(DWORD milliseconds) override {
    Use(kAdminOnly);
    // Nothing waits here; the requested time is only compared with the language's limit, converted
    // from seconds to milliseconds.
    if (milliseconds > CCommandLanguage::kMaxSleepSeconds * 1000) broken = true;
  }

  CommandOrigin origin = CommandOrigin::kRemote;
  // Once set it stays set, so one breach among several commands in a text still counts.
  bool broken = false;

 private:
  enum Need { kUserOnly, kAdminOnly };
  // A remote origin breaks the rule for either need, a local user only for kAdminOnly, a local
  // administrator for neither: Refresh from kLocalUser passes, Multicast from kLocalUser raises
  // the flag. The result is S_OK regardless; only the flag reports the breach.
  HRESULT Use(Need need) {
    if (origin == CommandOrigin::kRemote || (need == kAdminOnly && origin != CommandOrigin::kLocalAdmin)) broken = true;
    return S_OK;
  }
};

class CheckingCommandHost : public IRemoteCommandHost {
 public:
  explicit CheckingCommandHost(CCommandLanguage* language) : m_language(language) {}
  const WCHAR* LocalName() override { return u"LOCAL"; }
  DWORD TickCount() override { return 1; }
  bool QueueWork(std::function<void()> work) override {
    // Runs at once on the calling thread, so that queued work has finished before the entry looks
    // at the flags.
    work();
    return true;
  }
  HRESULT SendToHost(const WCHAR* host, const WCHAR* text) override {
    sent_to = host;
    // Only replies leave for the Sender of a command from elsewhere.
    if (std::u16string(text).rfind(u"<UBXCommandReply>", 0) != 0) broken = true;
    return S_OK;
  }
  HRESULT SendMulticast(const WCHAR*) override {
    broken = true;
    return S_OK;
  }
  HRESULT RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) override {
    if (origin != CommandOrigin::kRemote) broken = true;
    // The body goes to the real command language, so its handlers are checked by CheckingHost as
    // well.
    return m_language->TalkByString(body, answer, origin);
  }
  HRESULT RunTyped(const WCHAR*, const WCHAR*, BSTR*) override { return HRESULT_FROM_WIN32(ERROR_NOT_FOUND); }
  HRESULT PassToProjectManager(const WCHAR*) override { return S_OK; }

  bool broken = false;
  std::u16string sent_to;

 private:
  CCommandLanguage* m_language;
};

std::u16string InputText(const uint8_t* data, size_t size) {
  return platform::Utf8ToUtf16Lossy(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

bool CommandRequestInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  CheckingHost host;
  // The first byte picks the origin by its remainder, 7 giving value 1; the other bytes are the
  // request text.
  host.origin = static_cast<CommandOrigin>(data[0] % 3);
  CCommandLanguage language(&host);
  const std::u16string text = InputText(data + 1, size - 1);
  BSTR answer = nullptr;
  const HRESULT hr = language.TalkByString(text.c_str(), &answer, host.origin);
  // Noted before the string is freed; a failed call that still hands out an answer counts as a
  // broken rule.
  const bool answered = answer != nullptr;
  SysFreeString(answer);
  return !host.broken && !(answered && FAILED(hr));
}

bool CommandTelegramInput(const uint8_t* data, size_t size) {
  CheckingHost host;
  host.origin = CommandOrigin::kRemote;
  CCommandLanguage language(&host);
  CheckingCommandHost agent(&language);
  CRemoteCommands commands(&agent);
  const std::u16string text = InputText(data, size);

  // An awaited reply: a command this agent routed for a local caller.
  const std::u16string routed = std::u16string(u"<UBXCommand><Header><Host>OTHER</Host><UniqueID>") + kAwaited +
                                u"</UniqueID><Sender>LOCAL</Sender></Header><Refresh/></UBXCommand>";
  xml::xmlNode root;
  if (xml::xmlLoad(routed.c_str(), &root) != S_OK) return false;
  if (commands.Route(root, routed.c_str(), CommandOrigin::kLocalUser) != S_OK) return false;
  // Route sends a command, not a reply, through SendToHost, which raises the flag; both marks are
  // cleared so that only what the input text causes is judged.
  agent.sent_to.clear();
  agent.broken = false;  // the routed command itself went out

  const HRESULT replied = commands.OnReplyTelegram(text.c_str());
  if (replied == S_OK) {
    xml::xmlNode reply;
    if (xml::xmlLoad(text.c_str(), &reply) != S_OK) return false;
    // An accepted reply has to carry the identifier of the routed command; any other means that it
    // was matched wrongly.
    if (ChildText(reply, u"Header/UniqueID") != kAwaited) return false;
    // Handed over once.
    if (commands.OnReplyTelegram(text.c_str()) == S_OK) return false;
  }

  // The same text is tried again as a command; a reply it brings about may go only to the Sender
  // it names.
  commands.OnCommandTelegram(text.c_str());
  if (!agent.sent_to.empty()) {
    xml::xmlNode command;
    if (xml::xmlLoad(text.c_str(), &command) != S_OK) return false;
    if (agent.sent_to != ChildText(command, u"Header/Sender")) return false;
  }
  return !agent.broken && !host.broken;
}

}  // namespace zyl::agent::fuzz
