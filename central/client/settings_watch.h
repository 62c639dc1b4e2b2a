// The settings watch of the client process: the rules that keep existing
// physical connections in line with later changes of the local security
// settings (Level, CompatMode), of the switch "RemoteCommunication" and of
// the security modes that other computers announce, and the settings thread
// that serves those changes one after the other.
//
// The rules are pure functions (table-tested). An announcement comes from the
// discovery and is not authenticated, so it never takes a connection from
// the secured TCP protocol to RPC: a peer on a TCP link that announces Level
// 0 keeps its TCP link (the owner traces a warning). A change of the local
// settings (made by the administrator) may drop TCP links.
//
// CCorvaleSettingsThread owns one thread with a message queue and a one-shot
// registry watch on the "DiscoverySettings" key; each change posts message
// kDiscoverySettingsChanged to the thread, which re-arms the watch and then
// calls its owner (so a change during the handling is not lost). The owner also posts kCheckOrphanedPid and
// kSecurityModeOf through it. The owner (the COM singleton) must outlive the
// thread: Stop posts WM_QUIT and waits for the thread (bounded; a thread
// still busy after the bound is left running and keeps using the owner, so
// the owner then must not be freed - the caller is told).
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace zyl {
class CRegistryWatch;
}

namespace corvale {

inline constexpr const WCHAR* kDiscoveryKey = u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery";
inline constexpr const WCHAR* kSecurityKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\Discovery\\Security";
inline constexpr const WCHAR* kDiscoverySettingsKey =
    u"Software\\Wow6432Node\\Halvorn\\ZYL\\SettingsRevision\\DiscoverySettings";

struct SecurityChange {
  bool changed = false;
  uint16_t protocol_to_remove = 0xFFFF;
  uint32_t new_mode = 0;
};

// The effect of newly read Level and CompatMode against the held ones.
SecurityChange ComputeSecurityChange(uint32_t held_level, uint32_t held_compat_mode,
                                     uint32_t new_level, uint32_t new_compat_mode);

enum class SettingsDropAction {
  kKeep,
  kDrop,
  kAskPeer  // drop when the peer's published Level is not 0 (RPC to TCP)
};

// What a settings change does to one physical connection of `protocol`.
// `level` is the Level now held (the new one).
SettingsDropAction DecideOnSettingsChange(bool new_remote, uint16_t protocol_to_remove,
                                          uint32_t level, uint16_t protocol);

enum class AnnouncementAction {
  kKeep,             // no effect on the connection (its mode is updated)
  kSwitchRpcToTcp,   // the peer now has a Level and no CompatMode
  kDowngradeRefused  // the peer claims Level 0 on a TCP link: it stays TCP
};

// What a peer's announced mode does to its connection of `protocol`.
AnnouncementAction DecideAnnouncement(bool local_target, uint16_t protocol, uint32_t new_mode);

// What the settings thread calls (on that thread).
class ISettingsOwner {
 public:
  virtual void DiscoverySettingsChanged() = 0;
  virtual void SecuritySettingsChangedOf(const WCHAR* computer_name, uint32_t new_mode) = 0;
  virtual void CheckOrphanedPid(uint32_t process_id) = 0;

 protected:
  ~ISettingsOwner() = default;
};

class CCorvaleSettingsThread {
 public:
  static constexpr UINT kDiscoverySettingsChanged = 1166;
  static constexpr UINT kCheckOrphanedPid = 1167;
  static constexpr UINT kSecurityModeOf = 1168;
  static constexpr DWORD kStopTimeout = 50000;

  explicit CCorvaleSettingsThread(ISettingsOwner* owner);
  ~CCorvaleSettingsThread();
  CCorvaleSettingsThread(const CCorvaleSettingsThread&) = delete;
  CCorvaleSettingsThread& operator=(const CCorvaleSettingsThread&) = delete;

  // Starts the thread and waits (bounded) until its queue and watch exist.
  HRESULT Start();
  // Posts WM_QUIT and waits for the thread; false when it did not end within
  // kStopTimeout (it is left running, see above).
  bool Stop();

  bool PostCheckOrphanedPid(uint32_t process_id);
  // Hands a copy of the name to the thread; false when posting failed (the
  // copy is freed then).
  bool PostSecurityModeOf(const WCHAR* computer_name, uint32_t new_mode);
  DWORD ThreadId() const { return thread_id_; }

 private:
  static DWORD ThreadProc(void* self);
  void Run();
  static void OnWatchFired(void* self);

  ISettingsOwner* owner_;
  HANDLE thread_ = nullptr;
  HANDLE ready_ = nullptr;
  DWORD thread_id_ = 0;
};

}  // namespace corvale
