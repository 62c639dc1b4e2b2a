// Base of the run-time library binders: owns one loaded module and frees it
// when it is destroyed or loaded again.
//
// A derived binder loads its library by name in Load and binds its table of
// entry points with BindModule (zyl::platform::LibraryBinding: all of them
// or none). The object owns the module reference. Not thread-safe: a binder
// is loaded once, by its owner, before other threads use the entry points
// it bound.
#pragma once

#include "platform/base/types.h"
#include "platform/module/library_binding.h"

namespace zyl::tcp {

class CDLLModuleWrapper {
 public:
  CDLLModuleWrapper() = default;
  virtual ~CDLLModuleWrapper();
  CDLLModuleWrapper(const CDLLModuleWrapper&) = delete;
  CDLLModuleWrapper& operator=(const CDLLModuleWrapper&) = delete;

  // Loads the library and binds every entry point; true when all are there.
  virtual bool Load(const WCHAR* library_name) = 0;

  bool IsLoaded() const { return m_binding.bound(); }

 protected:
  // Frees a module already loaded, then loads `library_name` and binds every
  // entry of `entries` (all null on failure). The result of
  // zyl::platform::LibraryBinding::Bind.
  template <size_t N>
  HRESULT BindModule(const WCHAR* library_name, const zyl::platform::LibraryEntryPoint (&entries)[N]) {
    return BindModule(library_name, entries, N);
  }
  HRESULT BindModule(const WCHAR* library_name, const zyl::platform::LibraryEntryPoint* entries,
                     size_t count);
  void FreeModule();

 private:
  zyl::platform::LibraryBinding m_binding;
};

}  // namespace zyl::tcp
