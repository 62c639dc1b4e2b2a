// InprocServer: the class table and module of an in-process COM server
// library, and the four exports that activation and registration call.
//
// A server library lists its classes once and exports the entry points
// with one macro:
//
//   const zyl::com::ClassEntry kClasses[] = {
//       zyl::com::ClassEntryFor<Meter>({&CLSID_Meter, u"Meter", u"Lab.Meter.1", u"Lab.Meter",
//       u"Both"}),
//   };
//   zyl::com::InprocServer g_server(kClasses, &kLabLibrary);
//   ZYL_COM_INPROC_SERVER_EXPORTS(g_server)
//
// DllGetClassObject hands out class factories (ClassFactory) whose
// references lock the module, so DllCanUnloadNow answers S_FALSE while any
// object, class object or LockServer lock of the library is alive.
// DllRegisterServer writes every class with InprocServer32 = the library's
// own path, its ProgIDs, and the type library (a file beside the library);
// DllUnregisterServer removes the same.
//
// Ownership: the server object is a static object of the library; the
// class table must outlive it. Threads: any thread.
#pragma once

#include <span>
#include <string>

#include "platform/comkit/class_factory.h"
#include "platform/comkit/module.h"
#include "platform/comkit/registration.h"

namespace zyl::com {

struct ClassEntry {
  ClassRegistration registration;
  CreatorFunction create = nullptr;
};

template <typename T>
ClassEntry ClassEntryFor(const ClassRegistration& registration) {
  return ClassEntry{registration, &CreatorOf<T>};
}

class InprocServer {
 public:
  InprocServer(std::span<const ClassEntry> classes, const TypeLibrary* type_lib = nullptr)
      : classes_(classes), type_lib_(type_lib) {}
  InprocServer(const InprocServer&) = delete;
  InprocServer& operator=(const InprocServer&) = delete;

  Module& module() { return module_; }

  // CLASS_E_CLASSNOTAVAILABLE for a class that is not in the table.
  HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
  HRESULT CanUnloadNow() const { return module_.CanUnloadNow(); }
  // Stops at the first failure and removes what it wrote.
  HRESULT RegisterServer();
  HRESULT UnregisterServer();

  // The path of the library that holds this server object.
  std::u16string LibraryPath() const;

 private:
  std::span<const ClassEntry> classes_;
  const TypeLibrary* type_lib_;
  Module module_;
};

}  // namespace zyl::com

// Defines the exports of an in-process server over `server`, an
// InprocServer object of the library.
#define ZYL_COM_INPROC_SERVER_EXPORTS(server)                                       \
  extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) { \
    return (server).GetClassObject(rclsid, riid, ppv);                              \
  }                                                                                 \
  extern "C" HRESULT DllCanUnloadNow() { return (server).CanUnloadNow(); }          \
  extern "C" HRESULT DllRegisterServer() { return (server).RegisterServer(); }      \
  extern "C" HRESULT DllUnregisterServer() { return (server).UnregisterServer(); }
