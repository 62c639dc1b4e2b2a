/*
 * Decides what changed security settings and announcements from other computers do to existing
 * connections, and runs the thread that handles such changes one at a time. The decision functions
 * keep no state: ComputeSecurityChange names the protocol that must go, and DecideOnSettingsChange
 * applies that result to one connection. The thread class turns registry changes and calls from
 * other threads into messages, so that its owner is called on the settings thread alone. Start
 * must have succeeded before anything is posted, because the message queue exists only from then
 * on.
 */
#include "central/client/settings_watch.h"

#include "central/client/connect_decision.h"
#include "platform/apartment/co_init.h"
#include "common/registry_watch.h"
#include "platform/base/errors.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/registry/registry_api.h"
#include "platform/thread/thread.h"

namespace corvale {

namespace {

constexpr DWORD kStartTimeout = 50000;
constexpr DWORD kTraceLevel = 1024;

}  // namespace

SecurityChange ComputeSecurityChange(uint32_t held_level, uint32_t held_compat_mode,
                                     uint32_t new_level, uint32_t new_compat_mode) {
  // The defaults mean no change and no protocol to remove. A level other than 0 with a compat mode
  // other than 0 leaves protocol_to_remove at 0xFFFF, since both protocols may then stay. Going
  // from (0, 0) to (2, 0) removes RPC, from (2, 0) to (0, 0) removes TCP, and from (2, 0) to (2,
  // 1) removes neither.
  SecurityChange change;
  if (held_level == new_level && held_compat_mode == new_compat_mode) return change;
  change.changed = true;
  change.new_mode = MakeSecurityMode(new_level, new_compat_mode);
  if (new_level != 0 && new_compat_mode == 0) {
    change.protocol_to_remove = kProtocolRpc;
  } else if (new_level == 0) {
    change.protocol_to_remove = kProtocolTcp;
  }
  return change;
}

SettingsDropAction DecideOnSettingsChange(bool new_remote, uint16_t protocol_to_remove,
                                          uint32_t level, uint16_t protocol) {
  // The remote switch goes first: once it is off, just shared memory connections survive, whatever
  // the security settings say.
  if (!new_remote && protocol != kProtocolSharedMemory) return SettingsDropAction::kDrop;
  if (protocol == protocol_to_remove) return SettingsDropAction::kDrop;
  // With no protocol ruled out, an RPC connection may still be kept although the peer could now
  // use TCP. The local settings cannot tell, so the caller has to ask for the peer's level.
  if (protocol_to_remove == kProtocolNone && level != 0 && protocol == kProtocolRpc) {
    return SettingsDropAction::kAskPeer;
  }
  return SettingsDropAction::kKeep;
}

AnnouncementAction DecideAnnouncement(bool local_target, uint16_t protocol, uint32_t new_mode) {
  // Order matters: a local target is kept before its protocol is looked at. For a remote one, TCP
  // with level 0 is refused, while RPC moves to TCP only if the mode has a level and no compat
  // mode.
  if (local_target) return AnnouncementAction::kKeep;
  if (protocol == kProtocolTcp && LevelOf(new_mode) == 0) {
    return AnnouncementAction::kDowngradeRefused;
  }
  if (protocol == kProtocolRpc && LevelOf(new_mode) != 0 && CompatModeOf(new_mode) == 0) {
    return AnnouncementAction::kSwitchRpcToTcp;
  }
  return AnnouncementAction::kKeep;
}

CCorvaleSettingsThread::CCorvaleSettingsThread(ISettingsOwner* owner) : owner_(owner) {}

CCorvaleSettingsThread::~CCorvaleSettingsThread() {
  // The thread must be stopped before ready_ is closed, because Run signals that event.
  Stop();
  if (ready_) CloseHandle(ready_);
}

HRESULT CCorvaleSettingsThread::Start() {
  if (thread_) return S_OK;
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready_) return HRESULT_FROM_WIN32(GetLastError());
  thread_ = CreateThread(nullptr, 0, &CCorvaleSettingsThread::ThreadProc, this, 0, &thread_id_);
  if (!thread_) return HRESULT_FROM_WIN32(GetLastError());
  // Waiting for the thread as well makes an early end of it fail Start at once instead of after
  // the full time-out. Only index 0, the ready event, counts as success.
  HANDLE waits[2] = {ready_, thread_};
  if (WaitForMultipleObjects(2, waits, FALSE, kStartTimeout) != WAIT_OBJECT_0) return E_FAIL;
  return S_OK;
}

bool CCorvaleSettingsThread::Stop() {
  if (!thread_) return true;
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  const bool ended = WaitForSingleObject(thread_, kStopTimeout) == WAIT_OBJECT_0;
  if (!ended) {
    Trace(kTraceError, 1,
          u"<QVE> CCorvaleSettingsThread::Stop - settings thread %u did not end within %u ms",
          thread_id_, kStopTimeout);
  }
  CloseHandle(thread_);
  // From here on the Post methods return false instead of posting to an id that may be given to
  // another thread.
  thread_ = nullptr;
  return ended;
}

bool CCorvaleSettingsThread::PostCheckOrphanedPid(uint32_t process_id) {
  return thread_ && PostThreadMessageW(thread_id_, kCheckOrphanedPid, process_id, 0);
}

bool CCorvaleSettingsThread::PostSecurityModeOf(const WCHAR* computer_name, uint32_t new_mode) {
  if (!thread_ || !computer_name) return false;
  // The caller's string may be gone when the message is served, so the message carries its own
  // copy. A successful post hands that copy to the settings thread; after a failed one it is still
  // owned here.
  auto* copy = new std::u16string(computer_name);
  if (PostThreadMessageW(thread_id_, kSecurityModeOf, reinterpret_cast<WPARAM>(copy),
                         static_cast<LPARAM>(new_mode))) {
    return true;
  }
  delete copy;
  return false;
}

DWORD CCorvaleSettingsThread::ThreadProc(void* self) {
  static_cast<CCorvaleSettingsThread*>(self)->Run();
  return 0;
}

void CCorvaleSettingsThread::OnWatchFired(void* self) {
  auto* thread = static_cast<CCorvaleSettingsThread*>(self);
  // Only posts, so the owner's work does not run inside the watch's callback.
  PostThreadMessageW(thread->thread_id_, kDiscoverySettingsChanged, 0, 0);
}

void CCorvaleSettingsThread::Run() {
  CCoInit apartment(0 /* multithreaded */);
  MSG message;
  // PostThreadMessageW fails for a thread without a queue, so this must come before ready_ is
  // signalled.
  PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
  // The key is created when missing so that the watch can be armed before
  // the agent service writes it for the first time.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDiscoverySettingsKey, 0, nullptr, 0, KEY_READ,
                      nullptr, &key, nullptr) == ERROR_SUCCESS) {
    RegCloseKey(key);
  }
  auto* watch = new zyl::CRegistryWatch(HKEY_LOCAL_MACHINE, kDiscoverySettingsKey, this,
                                        &CCorvaleSettingsThread::OnWatchFired);
  // A watch that fails to start does not end the thread: orphan checks and announced security
  // modes are still served.
  if (!watch->Start()) {
    Trace(kTraceError, 1, u"<QVE> CCorvaleSettingsThread - cannot watch %ls",
          kDiscoverySettingsKey);
  }
  SetEvent(ready_);
  // No bound: WM_QUIT from Stop ends the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    switch (message.message) {
      case kDiscoverySettingsChanged:
        // Re-armed before the change is read, so that a change made while
        // this one is handled fires again and is served after it.
        watch->ReStart();
        owner_->DiscoverySettingsChanged();
        break;
      case kCheckOrphanedPid:
        owner_->CheckOrphanedPid(static_cast<uint32_t>(message.wParam));
        break;
      case kSecurityModeOf: {
        auto* name = reinterpret_cast<std::u16string*>(message.wParam);
        owner_->SecuritySettingsChangedOf(name ? name->c_str() : nullptr,
                                          static_cast<uint32_t>(message.lParam));
        delete name;
        break;
      }
      default:
        break;
    }
    DispatchMessageW(&message);
  }
  // Names still queued are freed with their messages.
  while (PeekMessageW(&message, nullptr, kSecurityModeOf, kSecurityModeOf, PM_REMOVE)) {
    delete reinterpret_cast<std::u16string*>(message.wParam);
  }
  watch->Stop();
  delete watch;
  Trace(kTraceInfo, kTraceLevel, u"<QVE> CCorvaleSettingsThread - ended");
}

}  // namespace corvale
