// Binding a library's entry points by name; see library_binding.h.
#include "platform/module/library_binding.h"

#include <climits>
#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

// Empty on any failure, including a path that does not exist, so callers need only test for empty.
std::string RealPath(const std::string& path) {
  if (path.empty()) return {};
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// Clearing goes through `store`, which alone knows the function pointer type behind the untyped
// slot.
void ClearSlots(const LibraryEntryPoint* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) entries[i].store(entries[i].slot, nullptr);
}

}  // namespace

std::string LibraryPathInLibraryDirectory(std::string_view text) {
  std::string name(text);
  if (name.empty()) return {};
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const bool has_directory = name.find('/') != std::string::npos;
  if (has_directory && name[0] != '/') return {};
  const std::string file = RealPath(ResolveLibraryName(name));
  const std::string dir = RealPath(std::string(LibraryDirectory()));
  if (file.empty() || dir.empty()) return {};
  const size_t slash = file.rfind('/');
  // `slash` is the length of the file's parent path, which must equal `dir` entirely. For /opt/lib
  // (8 characters), /opt/lib/libA.so passes, while /opt/lib/sub/libA.so (12) and /opt/lib2/libA.so
  // (9) do not.
  if (slash == std::string::npos || file.compare(0, slash, dir) != 0 || slash != dir.size()) return {};
  return file;
}

// May be called repeatedly, and does nothing to a library given away by Detach. keep_loaded_ is
// not reset, so it also covers libraries bound later.
void LibraryBinding::Unbind() {
  if (module_ != nullptr && !keep_loaded_) FreeLibrary(module_);
  module_ = nullptr;
  path_.clear();
}

HRESULT LibraryBinding::Bind(std::u16string_view name, const LibraryEntryPoint* entries, size_t count,
                             LibraryPlace place) {
  // The converted string is a temporary that lives until the inner Bind returns, so the view stays
  // valid.
  return Bind(std::string_view(Utf16ToUtf8Lossy(name)), entries, count, place);
}

HRESULT LibraryBinding::Bind(std::string_view name, const LibraryEntryPoint* entries, size_t count,
                             LibraryPlace place) {
  Unbind();
  failure_.clear();
  missing_entry_.clear();
  // Done before the first early return, so every failure leaves the slots null.
  ClearSlots(entries, count);
  if (name.empty()) {
    failure_ = "no library named";
    return E_INVALIDARG;
  }
  std::string path;
  if (place == LibraryPlace::kLibraryDirectory) {
    path = LibraryPathInLibraryDirectory(name);
    if (path.empty()) {
      std::string named(name);
      for (char& c : named) {
        if (c == '\\') c = '/';
      }
      // The path is empty for several reasons; a second lookup without the directory check tells a
      // missing library from one that lies elsewhere.
      if (ResolveLibraryName(named).empty()) {
        failure_ = "library <" + std::string(name) + "> not found";
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
      }
      failure_ = "library <" + std::string(name) + "> is not in the library directory <" +
                 std::string(LibraryDirectory()) + ">";
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
  } else {
    path.assign(name);
  }
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    // Read before the message is built, as later calls could change it. An error of 0 is replaced
    // below because HRESULT_FROM_WIN32(0) would be S_OK.
    const DWORD error = GetLastError();
    failure_ = "library <" + path + "> cannot be loaded (error " + std::to_string(error) + ")";
    return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_MOD_NOT_FOUND);
  }
  for (size_t i = 0; i < count; ++i) {
    FARPROC address = GetProcAddress(module, entries[i].name);
    if (address == nullptr && entries[i].required) {
      // Entries before this one are already filled, so they are cleared before the library they
      // point into is released.
      ClearSlots(entries, count);
      FreeLibrary(module);
      missing_entry_ = entries[i].name;
      failure_ = "library <" + path + "> lacks the entry point " + missing_entry_;
      return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    entries[i].store(entries[i].slot, address);
  }
  // Set only once the whole table is resolved, so bound() never reports a partial binding.
  module_ = module;
  path_ = path;
  return S_OK;
}

}  // namespace zyl::platform
