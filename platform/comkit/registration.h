// Registration of COM classes, ProgIDs, AppIDs and type libraries in the
// instance's registry store, in the Windows layout that activation reads:
//
//   HKCR\CLSID\{clsid}                       (default) = description, AppID = {appid}
//   HKCR\CLSID\{clsid}\InprocServer32        (default) = library path, ThreadingModel = model
//   HKCR\CLSID\{clsid}\LocalServer32         (default) = program path
//   HKCR\CLSID\{clsid}\ProgID                (default) = versioned ProgID
//   HKCR\CLSID\{clsid}\VersionIndependentProgID (default) = ProgID without version
//   HKCR\CLSID\{clsid}\Programmable
//   HKCR\CLSID\{clsid}\TypeLib               (default) = {libid}
//   HKCR\<ProgID>                            (default) = description
//   HKCR\<ProgID>\CLSID                      (default) = {clsid}
//   HKCR\<ProgID>\CurVer                     (default) = versioned ProgID (version-independent one
//   only) HKCR\AppID\{appid}                       (default) = name HKCR\AppID\<program file name>
//   AppID = {appid}
//
// Type libraries go through RegisterTypeLib / UnRegisterTypeLib.
//
// Unregistration removes exactly what registration wrote for the class, a
// ProgID only while it still names the class, and leaves the shared parent
// keys (CLSID, AppID, TypeLib, Interface) in place. Writes need the
// rights of the registry store (HKCR is machine-wide: root only).
//
// Threads: any thread; the registry store does the locking. A class is
// written key by key: a reader may see a registration half written.
#pragma once

#include <string>

#include "platform/base/types.h"
#include "platform/comkit/dual_interface.h"

namespace zyl::com {

enum class ServerKind {
  kInproc,  // a shared library: InprocServer32
  kLocal,   // a program: LocalServer32
};

struct ClassRegistration {
  const CLSID* clsid = nullptr;
  const char16_t* description = nullptr;
  const char16_t* prog_id = nullptr;                      // "Library.Class.1", optional
  const char16_t* version_independent_prog_id = nullptr;  // "Library.Class", optional
  const char16_t* threading_model = nullptr;  // in-process only: "Apartment", "Both", "Free", ...
  const GUID* app_id = nullptr;               // optional
  const GUID* type_lib = nullptr;             // optional LIBID named under the class
  bool programmable = false;
};

struct AppIdRegistration {
  const GUID* app_id = nullptr;
  const char16_t* name = nullptr;
  const char16_t* program = nullptr;  // file name of the program ("Server.exe"), optional
};

// The class key and, when given, both ProgIDs. `server_path` is what
// activation loads or starts. On failure nothing of the class stays.
HRESULT RegisterComClass(const ClassRegistration& cls, ServerKind kind,
                         const std::u16string& server_path);
HRESULT UnregisterComClass(const ClassRegistration& cls);

// One ProgID naming `clsid`; `cur_ver` (optional) is its CurVer.
HRESULT RegisterProgId(const char16_t* prog_id, const char16_t* description, const CLSID& clsid,
                       const char16_t* cur_ver);
// Removes the ProgID when it names `clsid`; S_FALSE when it names another
// class or does not exist.
HRESULT UnregisterProgId(const char16_t* prog_id, const CLSID& clsid);

HRESULT RegisterAppId(const AppIdRegistration& app);
HRESULT UnregisterAppId(const AppIdRegistration& app);

// The type library file of `lib` (a file name is looked for in
// `directory`, or the library directory when that is empty) under its
// full path; unregistration by its LIBID, version and locale.
HRESULT RegisterTypeLibrary(const TypeLibrary& lib, const std::u16string& directory = {});
HRESULT UnregisterTypeLibrary(const TypeLibrary& lib, const std::u16string& directory = {});

}  // namespace zyl::com
