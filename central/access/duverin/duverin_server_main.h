// CCALServerMain: the server access layer's one library object. It counts
// the library's users, owns the server side of the local shortcut and maps
// listen ids to listening services (CCALServerModul).
//
// Ownership: one object for the library's life (Instance()), given back at
// the library's unload when no user, listening service or shortcut is left
// (FreeIfUnused); a later Instance() makes it anew. The map holds one reference per module; lookups hand out references of their
// own.
//
// Threads: any. lock_ guards the map, the use count, the last listen id and
// the shortcut pointer; nothing that waits (start, stop, send) runs under
// it.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "central/access/duverin/duverin_exports.h"
#include "platform/base/library_object.h"
#include "platform/base/types.h"

class CCALServerModul;
class CCALServerLocalConnection;

class CCALServerMain {
 public:
  static CCALServerMain& Instance();
  // Deletes the object when nothing uses it; run by the library's unload.
  static void FreeIfUnused();

  HRESULT IncrementDLLUseCount();
  HRESULT DecrementDLLUseCount();
  HRESULT StartListen(uint32_t flags, const WCHAR* service_id, const WCHAR* endpoint,
                      CalServerEventCallback callback, CalAllocFunction allocate,
                      CalFreeFunction release, uint64_t context, uint64_t* listen_id);
  HRESULT StopListen(uint32_t listen_id);
  // The module with a reference, or null.
  CCALServerModul* FindModul(uint32_t listen_id);
  // Tests: the listen id search starts after `last` (the next id is last + 1).
  void SetLastListenIdForTest(uint32_t last);
  uint32_t UseCount();
  // Tests: the server side of the local shortcut, or null.
  CCALServerLocalConnection* ShortcutForTest();

 private:
  friend class zyl::platform::LibraryObject<CCALServerMain>;
  CCALServerMain() = default;
  ~CCALServerMain();
  uint32_t NextListenId();
  HRESULT InsertModul(uint32_t listen_id, CCALServerModul* modul);
  HRESULT StopAll();

  std::mutex lock_;
  std::unordered_map<uint32_t, CCALServerModul*> modules_;
  uint32_t last_listen_id_ = 1;
  uint32_t use_count_ = 0;
  CCALServerLocalConnection* shortcut_ = nullptr;
};

// "CALServer: " and the formatted text as one debugger output line (at
// most 260 characters).
void DebugOutput(const WCHAR* format, ...);
