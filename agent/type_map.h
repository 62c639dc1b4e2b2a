// CTypeMap: the object types that the agent knows and their type servers,
// libraries that export
//   HRESULT talkByBSTR(BSTR request, BSTR* reply)
// The map forwards commands to the type server of one type and broadcasts
// life-cycle notifications ("<startup/>", "<startCommunication/>",
// "<stopCommunication/>", "<cleanup/>") to all of them. Types come from the
// built-in TYPE_REMOTECALL and the descriptions under the registry key
// KnownTypes (Name, DLL, StayResident).
//
// A type server library is named by registry text, so it is bound only
// from the product's library directory (zyl::platform::LibraryBinding with
// kLibraryDirectory): a bare name is looked up there, a path outside it is
// refused and the type's calls fail with TYPE_E_CANTLOADLIBRARY.
//
// Owner: the agent object. Threads: any. The agent lock guards the map and
// the loading of libraries; type servers are called outside it, each call
// holding its own library reference, so a type removed during a call does
// not unload the library under the call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "agent/base_map.h"
#include "platform/base/types.h"
#include "platform/module/library_binding.h"

namespace zyl::agent {

inline constexpr const WCHAR* kKnownTypesKey = u"Software\\Halvorn\\ZYL\\Discovery\\KnownTypes";
inline constexpr const WCHAR* kRemoteCallType =
    u"<Type_RemoteCall><Name>TYPE_REMOTECALL</Name><DLL>Quarrin.dll</DLL>"
    u"<StayResident>YES</StayResident></Type_RemoteCall>";

using TalkByBSTRFn = HRESULT (*)(BSTR request, BSTR* reply);

class CUBXType {
 public:
  // Reads the description; a resident type loads its library at once.
  HRESULT init(const WCHAR* description);
  // TYPE_E_CANTLOADLIBRARY when the library does not load.
  HRESULT LoadDll();

  std::u16string description;
  bool stayResident = false;
  std::u16string dll;
  // Bound while a resident type is known.
  platform::LibraryBinding resident;
};

class CTypeMap : public CBaseMap<CUBXType> {
 public:
  // The built-in type, then every KnownTypes subkey, then "<startup/>".
  // The result of the last addType.
  HRESULT init();
  // S_OK (with a warning) for a name already known.
  HRESULT addType(const WCHAR* description);
  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown type (names compared
  // exactly), TYPE_E_CANTLOADLIBRARY, TYPE_E_DLLFUNCTIONNOTFOUND, or the
  // type server's result. The reply belongs to the caller.
  HRESULT talkByBSTR(const WCHAR* type, const WCHAR* request, BSTR* reply);
  // Sends `text` to every type server; the result of the last one called,
  // S_OK when there is none.
  HRESULT fireInfo(const WCHAR* text);
  // "<cleanup/>", then every type is forgotten and its library released.
  // A held command is let go.
  HRESULT removeAll() override;
  // Until init() has read the types, a command for a type waits (at most
  // kReadBound) instead of finding none: the agent's clients may call it
  // while it is still starting.
  void holdUntilRead();
  static constexpr std::chrono::seconds kReadBound{30};

 private:
  void letGo();
  std::mutex m_readLock;
  std::condition_variable m_readChanged;
  bool m_held = false;
};

}  // namespace zyl::agent
