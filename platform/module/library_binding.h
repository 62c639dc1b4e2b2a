// LibraryBinding: the one way code of this tree binds a library by name. It
// loads a library (LoadLibrary) and resolves a table of its entry points
// (GetProcAddress) in one step, all of them or none: when the library cannot
// be loaded or a required entry point is missing, every slot of the table is
// left null, the library is given back and the result says which name
// failed, so that a caller never holds a half-bound table and never calls
// through a null pointer. Optional entry points (a provider function that a
// library may leave out) stay null when missing; the caller checks them.
//
// Where a library may come from is decided here as well:
//  - kLibraryDirectory: for a name read from configuration (a provider named
//    in the registry), so that whoever can write that value cannot make a
//    program run code from elsewhere. The file must lie directly in the
//    product's library directory (LibraryDirectory()) after every symbolic
//    link and ".." is resolved: a bare name ("Grendam_x64.dll") is looked up
//    there, an absolute path is accepted only when it resolves into it, a
//    relative path with a directory is refused.
//  - kAsNamed: LoadLibrary's own rules (module.h), for a library the code
//    names itself: a bare name ("Elsmere_x64.dll") is looked up only in the
//    library directory, whose entries may be links (a test's library
//    directory links to the built libraries).
//
// Ownership: a LibraryBinding holds one LoadLibrary reference while bound and
// gives it back at Unbind or destruction, unless KeepLoaded() was called (a
// library whose threads may outlive the binding). The slots belong to the
// caller; Unbind does not clear them.
//
// Threads: one binding is used by one thread at a time. Binding takes the
// loader lock (module.h) like LoadLibrary, so it may run inside DllMain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/types.h"
#include "platform/module/module.h"

namespace zyl::platform {

// One entry point of a table: its exported name and the caller's function
// pointer that receives it. Made by RequiredEntry / OptionalEntry.
struct LibraryEntryPoint {
  const char* name;
  void* slot;
  void (*store)(void* slot, FARPROC address);
  bool required;
};

template <class Fn>
LibraryEntryPoint RequiredEntry(const char* name, Fn* slot) {
  return {name, slot, [](void* s, FARPROC a) { *static_cast<Fn*>(s) = reinterpret_cast<Fn>(a); }, true};
}

template <class Fn>
LibraryEntryPoint OptionalEntry(const char* name, Fn* slot) {
  LibraryEntryPoint entry = RequiredEntry(name, slot);
  entry.required = false;
  return entry;
}

enum class LibraryPlace { kLibraryDirectory, kAsNamed };

// The file that `name` (UTF-8; '\' counts as '/') names inside the library
// directory, with links resolved; empty when it names nothing there.
std::string LibraryPathInLibraryDirectory(std::string_view name);

class LibraryBinding {
 public:
  LibraryBinding() = default;
  ~LibraryBinding() { Unbind(); }
  LibraryBinding(const LibraryBinding&) = delete;
  LibraryBinding& operator=(const LibraryBinding&) = delete;

  // Loads `name` (UTF-8 or UTF-16) from `place` and fills every slot of
  // `entries`. S_OK, or with every slot null and nothing loaded:
  //   HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)   found, but outside the library directory
  //   HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)   (or LoadLibrary's error) not found or
  //                                             not loadable
  //   HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)  a required entry point is missing
  //   E_INVALIDARG                              empty name
  // `failure()` then says what failed in words, for the caller's trace. A
  // bound binding is unbound first.
  HRESULT Bind(std::string_view name, const LibraryEntryPoint* entries, size_t count,
               LibraryPlace place = LibraryPlace::kLibraryDirectory);
  HRESULT Bind(std::u16string_view name, const LibraryEntryPoint* entries, size_t count,
               LibraryPlace place = LibraryPlace::kLibraryDirectory);
  template <size_t N>
  HRESULT Bind(std::string_view name, const LibraryEntryPoint (&entries)[N],
               LibraryPlace place = LibraryPlace::kLibraryDirectory) {
    return Bind(name, entries, N, place);
  }
  template <size_t N>
  HRESULT Bind(std::u16string_view name, const LibraryEntryPoint (&entries)[N],
               LibraryPlace place = LibraryPlace::kLibraryDirectory) {
    return Bind(name, entries, N, place);
  }

  // Gives the library back (unless kept loaded).
  void Unbind();
  // The library stays loaded for the rest of the process, also after Unbind.
  void KeepLoaded() { keep_loaded_ = true; }
  // Hands the reference to the caller, who gives it back with FreeLibrary
  // (for a holder that must outlive static destruction untouched); the
  // binding is unbound afterwards.
  HMODULE Detach() {
    HMODULE module = module_;
    module_ = nullptr;
    path_.clear();
    return module;
  }

  bool bound() const { return module_ != nullptr; }
  HMODULE module() const { return module_; }
  // The file loaded, empty when not bound.
  const std::string& path() const { return path_; }
  // Why the last Bind failed, empty after success.
  const std::string& failure() const { return failure_; }
  // The required entry point the last Bind did not find (the library itself
  // loaded), else empty.
  const std::string& missing_entry() const { return missing_entry_; }

 private:
  HMODULE module_ = nullptr;
  bool keep_loaded_ = false;
  std::string path_;
  std::string failure_;
  std::string missing_entry_;
};

}  // namespace zyl::platform
