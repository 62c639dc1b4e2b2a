// Activation: making objects by CLSID or ProgID through the instance's
// registry store, and registering class objects of this process.
//
// In-process servers are shared libraries named by the default value of
// HKCR\CLSID\{clsid}\InprocServer32 (a path, or a Windows-style library name
// that LoadLibraryW maps to the install's library directory) exporting
// DllGetClassObject and DllCanUnloadNow. The "ThreadingModel" value decides
// where the object lives: "Both" (and "Neutral") in the caller's apartment;
// "Free" in the MTA; "Apartment" in the caller's STA, or the run time's host
// STA for callers in the MTA; none (single-threaded) in the main STA, or the
// host STA when there is none. When that is not the caller's apartment the
// caller gets a proxy (proxy_manager.h), and aggregation is refused with
// CLASS_E_NOAGGREGATION, as on Windows. Libraries stay loaded until
// CoFreeUnusedLibraries finds that DllCanUnloadNow answers S_OK.
//
// Class objects registered with CoRegisterClassObject (CLSCTX_INPROC_SERVER)
// are found first; from other apartments they are reached through proxies.
// CLSID_StdGlobalInterfaceTable gives the process's Global Interface Table.
//
// Local servers (CLSCTX_LOCAL_SERVER) are started by a separate activator
// that the remoting layer (libzylplat_remoting.so) installs when it is
// loaded (SetLocalServerActivator); a program that does not link it gets it
// loaded at its first local-server request or CLSCTX_LOCAL_SERVER class
// registration. Without an activator a class with a LocalServer32 key
// answers CO_E_SERVER_EXEC_FAILURE, any other REGDB_E_CLASSNOTREG.
// A class without LocalServer32 whose AppID (HKCR\CLSID\{clsid} "AppID")
// names a "LocalService" is a local-server class too: when no process
// offers it, the activator starts that service of the instance (StartService, with the AppID's
// "ServiceParameters" split at blanks as its start arguments; a service
// that runs already is not started again) and waits, at most 30 s, until
// the service's process has registered the class; a service that stops
// first fails the request with CO_E_SERVER_EXEC_FAILURE. Deliberate
// difference from Windows, where the service wins: a class that also has a
// LocalServer32 entry is started from it, as a local server that ends with
// its clients (programs of this system register both and rely on that).
//
// Threads: any thread in an apartment. Registry reads are not cached; one
// mutex guards the loaded libraries and one the registered class objects;
// neither is held while server code runs, except DllCanUnloadNow.
//
// Differences from Windows: COSERVERINFO with a computer name is refused
// with CO_E_NOT_SUPPORTED (crossing computers is the system's own
// remoting); CoFreeUnusedLibraries(Ex) unloads at once, without the delay
// Windows applies to free-threaded libraries; class objects of libraries
// reached from other apartments are proxied through IClassFactory only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/types.h"
#include "platform/base/unknown.h"

enum tagCLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_NO_CODE_DOWNLOAD = 0x400,
  CLSCTX_NO_CUSTOM_MARSHAL = 0x1000,
  CLSCTX_ENABLE_CODE_DOWNLOAD = 0x2000,
  CLSCTX_NO_FAILURE_LOG = 0x4000,
  CLSCTX_DISABLE_AAA = 0x8000,
  CLSCTX_ENABLE_AAA = 0x10000,
  CLSCTX_FROM_DEFAULT_CONTEXT = 0x20000,
  CLSCTX_ACTIVATE_64_BIT_SERVER = 0x80000,
};
using CLSCTX = tagCLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL \
  (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

enum tagREGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
  REGCLS_SURROGATE = 8,
};
using REGCLS = tagREGCLS;

struct COSERVERINFO {
  DWORD dwReserved1;
  LPWSTR pwszName;
  void* pAuthInfo;
  DWORD dwReserved2;
};

// {00000323-0000-0000-C000-000000000046}
inline constexpr CLSID CLSID_StdGlobalInterfaceTable{
    0x00000323, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
using LPFNCANUNLOADNOW = HRESULT (*)();

extern "C" HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                    REFIID riid, LPVOID* ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo,
                         REFIID riid, LPVOID* ppv);

// ProgID -> CLSID through HKCR\<ProgID>\CLSID, following CurVer;
// CO_E_CLASSSTRING when the ProgID is not registered.
HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
HRESULT CLSIDFromProgIDEx(LPCOLESTR lpszProgID, LPCLSID lpclsid);
// HKCR\CLSID\{clsid}\ProgID, CoTaskMemAlloc'ed; REGDB_E_CLASSNOTREG.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);

HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                              LPDWORD lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
// The process is ending: requests of other processes for its classes are
// refused with CO_E_SERVER_STOPPING from now on (their activation starts a
// new server once this one has gone). The registrations stay until revoked.
HRESULT CoSuspendClassObjects();

void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);

namespace zyl::platform {

// CLSIDFromString that also accepts ProgIDs (the base area's CLSIDFromString
// parses braced GUIDs only).
HRESULT ClsidFromStringOrProgId(LPCOLESTR text, LPCLSID clsid);

// Runs an in-process server library's DllRegisterServer (or, with
// `unregister`, DllUnregisterServer), as setup tools do: the library is
// loaded for the call and given back after it. The entry point's HRESULT;
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) / (ERROR_PROC_NOT_FOUND) when the
// library or the entry point is missing.
HRESULT RegisterServerLibrary(LPCWSTR library, bool unregister);

// The seam for local servers: called for CLSCTX_LOCAL_SERVER requests of
// classes with a LocalServer32 key, in the caller's apartment: for a new
// object (CoCreateInstance), or with `class_object` for the class object
// itself (CoGetClassObject). Null removes the activator.
using LocalServerActivator =
    std::function<HRESULT(REFCLSID clsid, REFIID iid, void** out, bool class_object)>;
void SetLocalServerActivator(LocalServerActivator activator);

// The seam for the process-crossing side of class registration: `listener`
// runs (outside every lock) after each CoRegisterClassObject with
// CLSCTX_LOCAL_SERVER, CoResumeClassObjects and CoRevokeClassObject;
// LocalClassesOffered lists the classes registered for CLSCTX_LOCAL_SERVER,
// resumed and not used up (REGCLS_SINGLEUSE).
using LocalClassListener = std::function<void()>;
void SetLocalClassListener(LocalClassListener listener);
std::vector<CLSID> LocalClassesOffered();
// Whether CoSuspendClassObjects marked this process as ending.
bool LocalClassesStopping();

// The seam for the end of a local server that COM activation started (a
// program run with "-Embedding"): the remoting layer ends such a server
// when no client has been connected to it for a while (its clients gave
// back what they held, died, or never came) or when its instance's
// directory is gone, by running the handler that the server's class table
// set (LocalServer ends the program's run there). A handler set while one
// runs waits for its end, so that the handler's owner may go once it has
// removed it (null). EndLocalServer runs the handler; false when none is
// set.
using LocalServerEndHandler = std::function<void()>;
void SetLocalServerEndHandler(LocalServerEndHandler handler);
bool EndLocalServer();

}  // namespace zyl::platform

namespace zyl::platform::com {

class ExportedObject;

// Makes an object of a class offered for CLSCTX_LOCAL_SERVER in the
// apartment that registered it (IClassFactory::CreateInstance there) and
// gives the export of its interface `iid` (object_export.h), for another
// process. CLASS_E_CLASSNOTAVAILABLE when no such class is offered.
HRESULT CreateFromLocalClass(REFCLSID clsid, REFIID iid, std::shared_ptr<ExportedObject>* exported);
// The class object itself (its interface `iid`), exported likewise: what
// another process's CoGetClassObject(CLSCTX_LOCAL_SERVER) reaches. A
// single-use registration is used up by this.
HRESULT ClassObjectOfLocalClass(REFCLSID clsid, REFIID iid, std::shared_ptr<ExportedObject>* exported);

}  // namespace zyl::platform::com
