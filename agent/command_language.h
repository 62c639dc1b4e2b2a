// CCommandLanguage: the agent's general-purpose request entry. A request is
// one XML document whose root element names what to do ("GetObjectList",
// "UBXCommand", "NewSettings", ...); the answer, where there is one, is a
// new BSTR for the caller.
//
// Who asks matters. A request that arrived from another computer (the body
// of a remote built-in command) may only read: the object and computer
// lists, the security state and a share's path. A local caller without the
// administrators' rights may not change the settings, send raw telegrams or
// use the maintenance hooks. Refusals answer ERROR_ACCESS_DENIED with a
// trace line and change nothing.
//
// Everything the requests act on lives elsewhere in the agent and is
// reached through an ICommandHost. A settings request can carry a pass
// phrase: it is never traced, and the text handed on holds "*" in its place.
//
// Threads: any; the object keeps no state of its own beyond its host.
#pragma once

#include <optional>
#include <string>

#include "platform/base/types.h"

namespace zyl::xml {
class xmlNode;
}

namespace zyl::agent {

enum class CommandOrigin {
  kLocalUser,   // a local program without the administrators' rights
  kLocalAdmin,  // a local program run by root or the administrators' group
  kRemote,      // a built-in command that another computer sent
};

// What the requests act on.
class ICommandHost {
 public:
  virtual ~ICommandHost() = default;
  // `request` is the request's root element (its Filter child, if any).
  virtual HRESULT GetObjectList(const xml::xmlNode& request, BSTR* answer) = 0;
  virtual HRESULT GetComputerList(const xml::xmlNode& request, BSTR* answer) = 0;
  // "UBXAdvise" / "SetSinkFilter" with the whole request text.
  virtual HRESULT SetSinkData(const WCHAR* request) = 0;
  // "<UBXCommand>": the root element and the whole request text.
  virtual HRESULT RouteCommand(const xml::xmlNode& request, const WCHAR* text) = 0;
  virtual HRESULT Refresh() = 0;
  // The SecSettings element of a settings request.
  virtual HRESULT SaveSecSettings(const xml::xmlNode& settings) = 0;
  // Hands the restart of communication to the main thread, with the
  // settings text to apply or none; false when that failed.
  virtual bool PostRestartCommunication(std::optional<std::u16string> settings) = 0;
  virtual HRESULT ReadSecSettings(BSTR* answer) = 0;
  virtual HRESULT InterpretTelegram(const WCHAR* telegram) = 0;
  virtual HRESULT Multicast(const WCHAR* telegram) = 0;
  virtual HRESULT CentralTrace(const WCHAR* text) = 0;
  // The local path of `share` on `host`, or the share query's error.
  virtual HRESULT ResolveShare(const WCHAR* host, const WCHAR* share, BSTR* path) = 0;
  virtual HRESULT JoinMulticast() = 0;
  // Multicasts the local description with the event "LeaveMulticast".
  virtual HRESULT LeaveMulticast() = 0;
  // Blocks the calling thread (the "internal Sleep" hook).
  virtual void Sleep(DWORD milliseconds) = 0;
};

class CCommandLanguage {
 public:
  explicit CCommandLanguage(ICommandHost* host) : m_host(host) {}
  CCommandLanguage(const CCommandLanguage&) = delete;
  CCommandLanguage& operator=(const CCommandLanguage&) = delete;

  // The request's handler result; E_INVALIDARG for a text that is not well
  // formed, E_NOTIMPL for an unknown root, ERROR_ACCESS_DENIED for a
  // request that `origin` may not make. `answer` may be null when the caller
  // wants none; it is left untouched by requests without an answer.
  HRESULT TalkByString(const WCHAR* input, BSTR* answer, CommandOrigin origin);

  // Longest "internal Sleep" (seconds); longer requests are cut to it.
  static constexpr DWORD kMaxSleepSeconds = 60;

 private:
  HRESULT NewSettings(const WCHAR* input);
  HRESULT Internal(const xml::xmlNode& root);
  HRESULT FirstChildXml(const xml::xmlNode& root, std::u16string* xml);

  ICommandHost* const m_host;
};

}  // namespace zyl::agent
