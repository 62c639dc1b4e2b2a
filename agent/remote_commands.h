// CRemoteCommands: commands that a program sends to the agent of another
// computer (or of its own, or of every computer), and their replies.
//
// A "<UBXCommand>" document carries a Header (Host, Type, UniqueID,
// CallerID, Sender, optional TimeOut) and a body. The local agent routes it
// by Host: its own name runs it here on a pool thread, "*" multicasts it,
// any other name gets it by unicast. The agent that runs it hands the body
// to its command language (Type empty or "Built-In") or to the type server
// of the type, and sends a "<UBXCommandReply>" (the Header with hresult, and
// Result holding the answer as text) back to Sender, unless TimeOut is 0.
// On the sender's computer the reply is handed to the waiting caller
// through the memory block UniqueID + "(MEM)", the caller's event UniqueID
// and the acknowledge event UniqueID + "(ACK)".
//
// Replies name kernel objects, so they are checked before anything is
// opened: the UniqueID must have the form the discovery library writes
// ("Global\Command(<pid>:<count>:<number>)") and must belong to a command
// that this agent routed for a local caller and still awaits (for at most
// kAwaitedMs, at most kMaxAwaited at a time); each is handed over once.
// Built-in bodies of commands from other computers run with the rights of
// a remote caller (CommandOrigin::kRemote), which only read; type-server
// commands from other computers run unless they are user interface
// commands (a window, a menu or a dialog on this computer's desktop).
//
// Threads: any. Work goes to the host's pool; the pool must have run out of
// work items before this object is destroyed. A hand-over blocks its pool
// thread for at most kHandOverWaitMs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/command_language.h"
#include "platform/base/types.h"

namespace zyl::xml {
class xmlNode;
}

namespace zyl::agent {

class IRemoteCommandHost {
 public:
  virtual ~IRemoteCommandHost() = default;
  virtual const WCHAR* LocalName() = 0;
  // Milliseconds, wrapping (GetTickCount).
  virtual DWORD TickCount() = 0;
  // Runs `work` on a pool thread; false when it could not be queued.
  virtual bool QueueWork(std::function<void()> work) = 0;
  // Both telegram versions.
  virtual HRESULT SendToHost(const WCHAR* host, const WCHAR* text) = 0;
  virtual HRESULT SendMulticast(const WCHAR* text) = 0;
  // The agent's own command language.
  virtual HRESULT RunBuiltIn(const WCHAR* body, CommandOrigin origin, BSTR* answer) = 0;
  // The type server of `type`. Commands from other computers that work on
  // the local desktop never get here (IsUserInterfaceCommand).
  virtual HRESULT RunTyped(const WCHAR* type, const WCHAR* body, BSTR* answer) = 0;
  // A package request for the project manager; its answer goes nowhere.
  virtual HRESULT PassToProjectManager(const WCHAR* text) = 0;
};

class CRemoteCommands {
 public:
  explicit CRemoteCommands(IRemoteCommandHost* host) : m_host(host) {}
  CRemoteCommands(const CRemoteCommands&) = delete;
  CRemoteCommands& operator=(const CRemoteCommands&) = delete;

  // A "<UBXCommand>" request of a local caller (`command` is its root).
  HRESULT Route(const xml::xmlNode& command, const WCHAR* text, CommandOrigin origin);
  // A command (or package request) that arrived by telegram: queued.
  HRESULT OnCommandTelegram(const WCHAR* text);
  // A "<UBXCommandReply>" that arrived by telegram: checked, then handed
  // over on a pool thread.
  HRESULT OnReplyTelegram(const WCHAR* text);

  // Work item: runs one command text.
  void threadProc_UBXCommand(const std::u16string& text, CommandOrigin origin);
  // Runs a command and sends (or hands over) its reply; the executor's result.
  HRESULT executeCommand(const xml::xmlNode& command, CommandOrigin origin);
  // Hands `text` (the reply `reply`) to the caller waiting on its UniqueID.
  HRESULT interpretCommandReply(const xml::xmlNode& reply, const WCHAR* text);

  // A type-server command that works on the local desktop: the object
  // commands that open a details pane, a context menu or react to a double
  // click, and any command that names a window (a direct child HWND).
  // Names compared without regard to case, as the type servers read them.
  static bool IsUserInterfaceCommand(const xml::xmlNode& body);

  // "Global\Command(%lu:%lu:%d)", the third number up to 64 bits wide.
  static bool IsUniqueIdForm(const std::u16string& id);

  static constexpr DWORD kHandOverWaitMs = 10000;
  static constexpr DWORD kAwaitedMs = 10 * 60 * 1000;
  static constexpr size_t kMaxAwaited = 4096;
  // Longest command or reply text taken from a telegram or handed over.
  static constexpr size_t kMaxTextChars = 4u * 1024u * 1024u;
  static constexpr size_t kMaxNameChars = 255;

 private:
  // `caller`: the user of the local process that waits for the reply.
  void Await(const std::u16string& id, uid_t caller);
  // True when `id` was awaited; `take` forgets it; `caller` receives the
  // waiting process's user.
  bool Awaited(const std::u16string& id, bool take, uid_t* caller = nullptr);
  void ExpireAwaited(DWORD now);

  IRemoteCommandHost* const m_host;
  std::mutex m_awaitedLock;
  struct Awaiting {
    DWORD routed;  // tick of routing
    uid_t caller;
  };
  std::unordered_map<std::u16string, Awaiting> m_awaited;  // by UniqueID
};

}  // namespace zyl::agent
