// Base of the run-time library binders: owns one loaded module and frees it
// when it is destroyed or loaded again.
//
// A derived binder loads its library by name in Load and looks up its entry
// points with Bind. The object owns the module handle (one reference from
// LoadLibraryW). Not thread-safe: a binder is loaded once, by its owner,
// before other threads use the entry points it bound.
#pragma once

#include "platform/base/types.h"
#include "platform/module/module.h"

namespace zyl::tcp {

class CDLLModuleWrapper {
 public:
  CDLLModuleWrapper() = default;
  virtual ~CDLLModuleWrapper();
  CDLLModuleWrapper(const CDLLModuleWrapper&) = delete;
  CDLLModuleWrapper& operator=(const CDLLModuleWrapper&) = delete;

  // Loads the library and binds every entry point; true when all are there.
  virtual bool Load(const WCHAR* library_name) = 0;

  bool IsLoaded() const { return m_hModule != nullptr; }

 protected:
  // Frees a module already loaded, then loads `library_name` (null handle on
  // failure).
  bool LoadModule(const WCHAR* library_name);
  void FreeModule();
  // The exported function `name`, or null (also when nothing is loaded).
  FARPROC Bind(const char* name) const;

 private:
  HMODULE m_hModule = nullptr;
};

}  // namespace zyl::tcp
