#include "agent/remote_commands.h"

#include <unistd.h>

#include <utility>

#include "agent/bstr_text.h"
#include "agent/shared_mem.h"
#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "discovery/xml/xml_dom.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/user_security.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"
#include "platform/remoting/remoting.h"

namespace zyl::agent {
namespace {

constexpr DWORD kTraceLevel = 0x4000;

size_t TextLength(const WCHAR* text, size_t limit) {
  size_t length = 0;
  while (length <= limit && text[length]) ++length;
  return length;
}

bool StartsWithNoCase(const std::u16string& text, const WCHAR* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= text.size()) return false;
    WCHAR a = text[i], b = prefix[i];
    if (a >= u'a' && a <= u'z') a = static_cast<WCHAR>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<WCHAR>(b - 32);
    if (a != b) return false;
  }
  return true;
}

std::u16string HexResult(HRESULT hr) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string text = u"0x";
  const auto value = static_cast<DWORD>(hr);
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xF];
  return text;
}

// A computer name as a header carries it: present and of a sane length.
bool IsNameText(const std::u16string& name) { return !name.empty() && name.size() <= CRemoteCommands::kMaxNameChars; }

// Digits (at most `digits`), optionally after a minus sign when `sign`.
size_t ScanNumber(const std::u16string& text, size_t at, bool sign, size_t digits = 10) {
  if (sign && at < text.size() && text[at] == u'-') ++at;
  const size_t start = at;
  while (at < text.size() && at - start < digits && text[at] >= u'0' && text[at] <= u'9') ++at;
  return at > start ? at : std::u16string::npos;
}

}  // namespace

bool CRemoteCommands::IsUserInterfaceCommand(const xml::xmlNode& body) {
  static const WCHAR* const kWindowCommands[] = {u"ShowObjectDetails", u"ShowContextMenu", u"ObjectDoubleClick"};
  BSTR name_text = nullptr;
  const bool named = xml::xmlGetNodeName(body, &name_text) == S_OK;
  const std::u16string name = TakeBstr(name_text);
  if (!named) return false;
  for (const WCHAR* command : kWindowCommands)
    if (EqualNoCase(name.c_str(), command)) return true;
  // Whatever names a window of the caller's desktop works on that desktop.
  const LONG count = xml::xmlGetChildCount(body);
  for (LONG i = 0; i < count; ++i) {
    xml::xmlNode child;
    if (xml::xmlGetChildAt(body, i, &child) != S_OK) continue;
    BSTR child_name = nullptr;
    const bool ok = xml::xmlGetNodeName(child, &child_name) == S_OK;
    const std::u16string text = TakeBstr(child_name);
    if (ok && EqualNoCase(text.c_str(), u"HWND")) return true;
  }
  return false;
}

bool CRemoteCommands::IsUniqueIdForm(const std::u16string& id) {
  static const std::u16string kStem = u"Global\\Command(";
  if (id.compare(0, kStem.size(), kStem) != 0) return false;
  size_t at = ScanNumber(id, kStem.size(), false);
  if (at == std::u16string::npos || at >= id.size() || id[at] != u':') return false;
  at = ScanNumber(id, at + 1, false);
  if (at == std::u16string::npos || at >= id.size() || id[at] != u':') return false;
  at = ScanNumber(id, at + 1, true, 20);
  return at != std::u16string::npos && at + 1 == id.size() && id[at] == u')';
}

void CRemoteCommands::ExpireAwaited(DWORD now) {
  for (auto it = m_awaited.begin(); it != m_awaited.end();) {
    it = now - it->second.routed >= kAwaitedMs ? m_awaited.erase(it) : std::next(it);
  }
}

void CRemoteCommands::Await(const std::u16string& id, uid_t caller) {
  const DWORD now = m_host->TickCount();
  std::lock_guard<std::mutex> lock(m_awaitedLock);
  ExpireAwaited(now);
  if (m_awaited.size() >= kMaxAwaited && !m_awaited.count(id)) {
    auto oldest = m_awaited.begin();
    for (auto it = m_awaited.begin(); it != m_awaited.end(); ++it) {
      if (now - it->second.routed > now - oldest->second.routed) oldest = it;
    }
    m_awaited.erase(oldest);
  }
  m_awaited[id] = Awaiting{now, caller};
}

bool CRemoteCommands::Awaited(const std::u16string& id, bool take, uid_t* caller) {
  const DWORD now = m_host->TickCount();
  std::lock_guard<std::mutex> lock(m_awaitedLock);
  ExpireAwaited(now);
  auto it = m_awaited.find(id);
  if (it == m_awaited.end()) return false;
  if (caller) *caller = it->second.caller;
  if (take) m_awaited.erase(it);
  return true;
}

HRESULT CRemoteCommands::Route(const xml::xmlNode& command, const WCHAR* text, CommandOrigin origin) {
  BSTR host_text = nullptr;
  const HRESULT hr = xml::xmlGetChildText(command, u"Header/Host", &host_text);
  const std::u16string host = TakeBstr(host_text);
  if (hr != S_OK) return FAILED(hr) ? hr : E_INVALIDARG;
  if (!IsNameText(host)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::routeCommand - Host of %u characters refused",
                             static_cast<unsigned>(host.size()));
    return E_INVALIDARG;
  }
  const bool local = EqualNoCase(host.c_str(), m_host->LocalName());
  const bool everyone = host == u"*";

  // The caller waits for the reply of a command to one computer unless it
  // asked for none.
  HRESULT timeout_read = S_OK;
  const DWORD timeout = xml::xmlGetChildNumberEx(command, u"Header/TimeOut", &timeout_read);
  const std::u16string sender = ChildText(command, u"Header/Sender");
  if (!everyone && !(timeout_read == S_OK && timeout == 0) && EqualNoCase(sender.c_str(), m_host->LocalName())) {
    const std::u16string id = ChildText(command, u"Header/UniqueID");
    if (IsUniqueIdForm(id)) {
      // The reply's objects are made for the caller's user and ours only.
      platform::CallerIdentity who;
      Await(id, platform::GetCallerIdentity(&who) ? who.uid : geteuid());
    } else {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::routeCommand - UniqueID '%ls' gets no reply",
                                 id.substr(0, kMaxNameChars).c_str());
    }
  }

  if (local) {
    std::u16string copy = text;
    if (!m_host->QueueWork([this, copy = std::move(copy), origin] { threadProc_UBXCommand(copy, origin); })) {
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::routeCommand - the command could not be queued");
      Awaited(ChildText(command, u"Header/UniqueID"), true);
      return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    return S_OK;
  }
  const HRESULT sent = everyone ? m_host->SendMulticast(text) : m_host->SendToHost(host.c_str(), text);
  if (FAILED(sent)) Awaited(ChildText(command, u"Header/UniqueID"), true);  // no reply will come
  return sent;
}

HRESULT CRemoteCommands::OnCommandTelegram(const WCHAR* text) {
  if (!text) return E_POINTER;
  if (TextLength(text, kMaxTextChars) > kMaxTextChars) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onCommandTelegram - command longer than %u characters dropped",
                             static_cast<unsigned>(kMaxTextChars));
    return E_INVALIDARG;
  }
  std::u16string copy = text;
  if (!m_host->QueueWork([this, copy = std::move(copy)] { threadProc_UBXCommand(copy, CommandOrigin::kRemote); })) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onCommandTelegram - the command could not be queued");
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  }
  return S_OK;
}

void CRemoteCommands::threadProc_UBXCommand(const std::u16string& text, CommandOrigin origin) {
  if (StartsWithNoCase(text, u"<REMOTECALL>")) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::threadProc_UBXCommand - DenyRemoteCall: %ls",
                             text.find(u"NewPSK") == std::u16string::npos ? text.c_str() : u"(settings)");
    return;
  }
  if (StartsWithNoCase(text, u"<RemoteNotifyPackageUpdate>") || StartsWithNoCase(text, u"<RemoteValidatePackage>")) {
    m_host->PassToProjectManager(text.c_str());
    return;
  }
  xml::xmlNode command;
  if (xml::xmlLoad(text.c_str(), &command) != S_OK || !xml::xmlNameMatches(command, u"UBXCommand")) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::threadProc_UBXCommand - not a command, dropped");
    return;
  }
  executeCommand(command, origin);
}

HRESULT CRemoteCommands::executeCommand(const xml::xmlNode& command, CommandOrigin origin) {
  xml::xmlNode header;
  if (xml::xmlGetNode(command, u"Header", &header) != S_OK) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::executeCommand - command without Header");
    return E_INVALIDARG;
  }
  const std::u16string type = ChildText(header, u"Type");
  HRESULT timeout_read = S_OK;
  const DWORD timeout = xml::xmlGetChildNumberEx(header, u"TimeOut", &timeout_read);
  xml::xmlNode body_node;
  const bool has_body = xml::xmlGetChildAt(command, 1, &body_node) == S_OK;
  const std::u16string body = has_body ? XmlOf(body_node) : std::u16string();

  BSTR answer_text = nullptr;
  HRESULT result;
  if (type.empty() || type == u"Built-In") {
    result = m_host->RunBuiltIn(body.c_str(), origin, &answer_text);
  } else if (origin == CommandOrigin::kRemote && has_body && IsUserInterfaceCommand(body_node)) {
    // A dialog or menu would open on this computer's desktop for a caller
    // who sits at another one.
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::executeCommand - user interface command of type %ls from another computer refused",
                             type.substr(0, kMaxNameChars).c_str());
    result = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  } else {
    result = m_host->RunTyped(type.c_str(), body.c_str(), &answer_text);
  }
  const std::u16string answer = TakeBstr(answer_text);
  if (timeout_read == S_OK && timeout == 0) return result;

  const std::u16string sender = ChildText(header, u"Sender");
  if (!IsNameText(sender)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::executeCommand - no usable Sender, reply dropped");
    return result;
  }
  xml::xmlNode reply;
  std::u16string reply_text;
  if (xml::xmlSetChildText(header, u"hresult", HexResult(result).c_str()) == S_OK &&
      xml::xmlLoad(u"<UBXCommandReply></UBXCommandReply>", &reply) == S_OK &&
      xml::xmlAppendNodeCopy(reply, header) == S_OK && xml::xmlAppendChildText(reply, u"Result", answer.c_str()) == S_OK) {
    reply_text = XmlOf(reply);
  }
  if (reply_text.empty()) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::executeCommand - the reply could not be built");
    return result;
  }
  if (EqualNoCase(sender.c_str(), m_host->LocalName())) {
    // Our own commands never come back by telegram: one that names this
    // computer as its sender is not handed to a local caller.
    if (origin == CommandOrigin::kRemote) {
      QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::executeCommand - remote command claims this computer as Sender, reply dropped");
      return result;
    }
    interpretCommandReply(reply, reply_text.c_str());
  } else {
    const HRESULT sent = m_host->SendToHost(sender.c_str(), reply_text.c_str());
    if (FAILED(sent)) {
      QvDTraceHelper::logWarning(kTraceLevel, u"OstrigComp::executeCommand - reply to %ls not sent, hr:0x%X",
                                 sender.c_str(), static_cast<unsigned>(sent));
    }
  }
  return result;
}

HRESULT CRemoteCommands::OnReplyTelegram(const WCHAR* text) {
  if (!text) return E_POINTER;
  if (TextLength(text, kMaxTextChars) > kMaxTextChars) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onReplyTelegram - reply longer than %u characters dropped",
                             static_cast<unsigned>(kMaxTextChars));
    return E_INVALIDARG;
  }
  xml::xmlNode reply;
  if (xml::xmlLoad(text, &reply) != S_OK || !xml::xmlNameMatches(reply, u"UBXCommandReply")) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onReplyTelegram - not a command reply, dropped");
    return E_INVALIDARG;
  }
  const std::u16string id = ChildText(reply, u"Header/UniqueID");
  if (!IsUniqueIdForm(id) || !Awaited(id, false)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onReplyTelegram - reply for '%ls' not awaited, dropped",
                             id.substr(0, kMaxNameChars).c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  std::u16string copy = text;
  if (!m_host->QueueWork([this, copy = std::move(copy)] {
        xml::xmlNode again;
        if (xml::xmlLoad(copy.c_str(), &again) == S_OK) interpretCommandReply(again, copy.c_str());
      })) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::onReplyTelegram - the hand-over could not be queued");
    return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  }
  return S_OK;
}

HRESULT CRemoteCommands::interpretCommandReply(const xml::xmlNode& reply, const WCHAR* text) {
  const std::u16string id = ChildText(reply, u"Header/UniqueID");
  if (!IsUniqueIdForm(id)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::interpretCommandReply - UniqueID '%ls' refused",
                             id.substr(0, kMaxNameChars).c_str());
    return E_INVALIDARG;
  }
  uid_t waiting_user = 0;
  if (!Awaited(id, true, &waiting_user)) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::interpretCommandReply - no command awaits '%ls'", id.c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  const size_t length = text ? TextLength(text, kMaxTextChars) : 0;
  if (!text || length > kMaxTextChars) return E_INVALIDARG;

  platform::UsersOnlySecurity security{geteuid(), waiting_user};
  if (!security.get()) return HRESULT_FROM_WIN32(security.error());
  CSharedMem memory;
  const std::u16string memory_name = id + u"(MEM)";
  HRESULT hr = memory.create(memory_name.c_str(), static_cast<DWORD>(4 * length + 4), security.get());
  if (hr != S_OK) {
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::interpretCommandReply(). Can't create shared Mem. hr(0x%x)",
                             static_cast<unsigned>(hr));
    return FAILED(hr) ? hr : E_FAIL;
  }
  QvDTraceHelper::logDebug(kTraceLevel, u"shared mem created! [%ls]", memory_name.c_str());
  std::char_traits<WCHAR>::copy(static_cast<WCHAR*>(memory.view()), text, length);
  static_cast<WCHAR*>(memory.view())[length] = 0;

  HANDLE caller = OpenEventW(EVENT_ALL_ACCESS, FALSE, id.c_str());
  if (!caller) return hr;  // the caller stopped waiting
  const std::u16string ack_name = id + u"(ACK)";
  HANDLE ack = CreateEventW(security.get(), FALSE, FALSE, ack_name.c_str());
  if (!ack) {
    const DWORD error = GetLastError();
    QvDTraceHelper::logError(kTraceLevel, u"OstrigComp::interpretCommandReply - '%ls' not created, error %lu",
                             ack_name.c_str(), static_cast<unsigned long>(error));
    CloseHandle(caller);
    return HRESULT_FROM_WIN32(error ? error : ERROR_INVALID_HANDLE);
  }
  const DWORD waited = SignalObjectAndWait(caller, ack, kHandOverWaitMs, FALSE);
  if (waited == WAIT_OBJECT_0) {
    QvDTraceHelper::logDebug(kTraceLevel, u"::SignalObjectAndWait(%ls) SUCCEEDED!", id.c_str());
  } else if (waited == WAIT_TIMEOUT) {
    QvDTraceHelper::logError(kTraceLevel, u"::SignalObjectAndWait(%ls) TIMEOUTED!", id.c_str());
  } else {
    QvDTraceHelper::logError(kTraceLevel, u"::SignalObjectAndWait(%ls) UNKNOWN(%lu)!", id.c_str(),
                             static_cast<unsigned long>(waited));
  }
  CloseHandle(ack);
  CloseHandle(caller);
  return hr;
}

}  // namespace zyl::agent
