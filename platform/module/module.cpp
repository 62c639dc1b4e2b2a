// Module loading over dlopen/dlsym; see module.h.
#include "platform/module/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/executable_path.h"
#include "platform/base/utf.h"

namespace zyl::platform {
namespace {

// One library loaded through LoadLibrary (or pinned/referenced through
// GetModuleHandleExW). `refs` counts our references; each of them holds one
// dlopen reference as well, so dlclose balances the dynamic linker's count.
struct LoadedModule {
  std::string path;
  int refs = 0;
  bool pinned = false;
  DLLMAIN_ENTRY dll_main = nullptr;
  unsigned long long load_order = 0;
};

struct Loader {
  std::recursive_mutex lock;
  std::map<void*, LoadedModule> modules;  // by dlopen handle
  std::set<void*> known;                  // every handle handed out and still valid
  unsigned long long next_order = 1;
  bool exit_hook_installed = false;
  bool exiting = false;
};

Loader& TheLoader() {
  // Never destroyed: the exit hook and late FreeLibrary calls from static
  // destructors may still use it.
  static Loader* loader = new Loader;
  return *loader;
}

void* MainHandle() {
  static void* handle = dlopen(nullptr, RTLD_LAZY);
  return handle;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         strncasecmp(s.data() + s.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stem of a Windows-style file name: "Elsmere_x64.dll" -> "Elsmere",
// "libElsmere.so" -> "Elsmere".
std::string LibraryStem(std::string_view file) {
  std::string_view s = file;
  if (EndsWithNoCase(s, ".dll")) {
    s.remove_suffix(4);
  } else if (EndsWithNoCase(s, ".so") && StartsWithNoCase(s, "lib")) {
    s.remove_suffix(3);
    s.remove_prefix(3);
  }
  if (EndsWithNoCase(s, "_x64") || EndsWithNoCase(s, "_x86")) s.remove_suffix(4);
  return std::string(s);
}

// Finds lib<stem>.so in `dir`, exact spelling first, then case-insensitively.
std::string FindInDirectory(const std::string& dir, const std::string& stem) {
  if (stem.empty()) return {};
  std::string wanted = "lib" + stem + ".so";
  std::string exact = dir + "/" + wanted;
  if (FileExists(exact)) return exact;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, wanted.c_str()) == 0) {
      std::string candidate = dir + "/" + e->d_name;
      if (FileExists(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  closedir(d);
  return found;
}

// The dynamic linker keeps a failed call's message in a block of the calling
// thread's heap until the message has been read twice or the thread ends (a
// thread still ending when the process exits then has the block reported as
// leaked). Windows keeps no such thing: every failure here is dropped at once.
void DropDlError() {
  if (dlerror() != nullptr) dlerror();
}
void* Dropped(void* result) {
  if (result == nullptr) DropDlError();
  return result;
}

// Path of a handle from the dynamic linker; the executable has no name in the
// link map.
std::string PathOfHandle(void* handle) {
  if (handle == MainHandle()) return ExecutablePath();
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    DropDlError();
    return {};
  }
  return map->l_name != nullptr ? std::string(map->l_name) : std::string();
}

DWORD ErrorFromDlerror(const char* text) {
  if (text == nullptr) return ERROR_MOD_NOT_FOUND;
  if (std::strstr(text, "undefined symbol") != nullptr) return ERROR_PROC_NOT_FOUND;
  if (std::strstr(text, "invalid ELF header") != nullptr || std::strstr(text, "file too short") != nullptr ||
      std::strstr(text, "wrong ELF class") != nullptr)
    return ERROR_BAD_EXE_FORMAT;
  return ERROR_MOD_NOT_FOUND;
}

void CallDllMain(void* handle, const LoadedModule& m, DWORD reason, void* reserved) {
  if (m.dll_main != nullptr) m.dll_main(handle, reason, reserved);
}

void DetachAllAtExit() {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  l.exiting = true;
  std::vector<std::pair<unsigned long long, void*>> order;
  for (auto& [handle, m] : l.modules)
    if (m.refs > 0) order.emplace_back(m.load_order, handle);
  std::sort(order.rbegin(), order.rend());
  for (auto& [unused, handle] : order) {
    auto it = l.modules.find(handle);
    if (it != l.modules.end()) CallDllMain(handle, it->second, DLL_PROCESS_DETACH, reinterpret_cast<void*>(1));
  }
}

// The address ranges of the libraries unloaded so far. Never destroyed:
// objects may be released while static destructors run.
struct UnloadedRanges {
  std::mutex lock;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // [begin, end)
};
UnloadedRanges& Unloaded() {
  static UnloadedRanges* unloaded = new UnloadedRanges;
  return *unloaded;
}

// The loaded segments of the library behind `handle`.
std::vector<std::pair<uintptr_t, uintptr_t>> SegmentsOf(void* handle) {
  struct Search {
    link_map* map;
    std::vector<std::pair<uintptr_t, uintptr_t>> segments;
  } search{nullptr, {}};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &search.map) != 0 || search.map == nullptr) {
    DropDlError();
    return {};
  }
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_addr != s->map->l_addr || info->dlpi_name == nullptr ||
            s->map->l_name == nullptr || std::strcmp(info->dlpi_name, s->map->l_name) != 0)
          return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
          const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
          s->segments.emplace_back(begin, begin + ph.p_memsz);
        }
        return 1;
      },
      &search);
  return search.segments;
}

// Gives back the dlopen reference of `handle`; the handle stays known while
// the dynamic linker still has the library loaded for other references.
// When the library goes, its address ranges are kept for
// AddressOfUnloadedLibrary.
void CloseHandleReference(void* handle, const std::string& path) {
  std::vector<std::pair<uintptr_t, uintptr_t>> segments = SegmentsOf(handle);
  dlclose(handle);
  if (void* still = Dropped(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD))) {
    dlclose(still);
  } else {
    TheLoader().known.erase(handle);
    UnloadedRanges& unloaded = Unloaded();
    std::lock_guard<std::mutex> hold(unloaded.lock);
    // A library loaded and unloaded again at the same place adds nothing.
    for (const auto& segment : segments)
      if (std::find(unloaded.ranges.begin(), unloaded.ranges.end(), segment) == unloaded.ranges.end())
        unloaded.ranges.push_back(segment);
  }
}

// Adds one reference to a loaded handle (which holds one dlopen reference for
// it already). Calls DllMain on the first one; on failure returns nullptr with
// the last error set and gives the dlopen reference back.
HMODULE TakeReference(void* handle, const std::string& path, bool call_attach) {
  Loader& l = TheLoader();
  LoadedModule& m = l.modules[handle];
  l.known.insert(handle);
  if (m.refs > 0 || m.pinned) {
    ++m.refs;
    return handle;
  }
  m.path = path;
  m.refs = 1;
  m.load_order = l.next_order++;
  m.dll_main = reinterpret_cast<DLLMAIN_ENTRY>(Dropped(dlsym(handle, "DllMain")));
  if (!l.exit_hook_installed) {
    l.exit_hook_installed = true;
    std::atexit(&DetachAllAtExit);
  }
  if (call_attach && m.dll_main != nullptr && !m.dll_main(handle, DLL_PROCESS_ATTACH, nullptr)) {
    m.dll_main(handle, DLL_PROCESS_DETACH, nullptr);
    l.modules.erase(handle);
    CloseHandleReference(handle, path);
    SetLastError(ERROR_DLL_INIT_FAILED);
    return nullptr;
  }
  return handle;
}

bool ToUtf8Name(LPCWSTR name, std::string* out) {
  if (!Utf16ToUtf8(std::u16string_view(name, WideLength(name)), out)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

HMODULE LoadByName(const char* name, HANDLE file, DWORD flags) {
  constexpr DWORD kAccepted = LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_IGNORE_CODE_AUTHZ_LEVEL |
                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                              LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                              LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  if (name == nullptr || file != nullptr || (flags & ~kAccepted) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path = ResolveLibraryName(name);
  if (path.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(ErrorFromDlerror(dlerror()));
    DropDlError();
    return nullptr;
  }
  return TakeReference(handle, path, true);
}

// A handle we may pass to the dynamic linker: the executable, or one that we
// handed out and that is still loaded.
bool IsKnownHandle(void* handle) {
  if (handle == MainHandle()) return true;
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  return l.known.count(handle) != 0;
}

// Finds an already loaded module by name without changing its count.
HMODULE FindLoaded(const char* name) {
  if (name == nullptr) return static_cast<HMODULE>(MainHandle());
  std::string path = ResolveLibraryName(name);
  if (path.empty()) path = name;
  void* handle = Dropped(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD));
  if (handle == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(handle);  // the library stays loaded by its other references
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  l.known.insert(handle);
  return handle;
}

HMODULE FindByAddress(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  link_map* main_map = nullptr;
  if (dlinfo(MainHandle(), RTLD_DI_LINKMAP, &main_map) == 0 && main_map != nullptr &&
      reinterpret_cast<void*>(main_map->l_addr) == info.dli_fbase)
    return static_cast<HMODULE>(MainHandle());
  void* handle = Dropped(dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD));
  if (handle == nullptr) {
    // The executable's file name from dladdr is argv[0]-like; compare bases.
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlclose(handle);
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  l.known.insert(handle);
  return handle;
}

template <typename Char>
DWORD CopyFileName(const std::basic_string<Char>& name, Char* buffer, DWORD size) {
  if (size == 0 || buffer == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (name.size() >= size) {
    std::copy_n(name.data(), size - 1, buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy_n(name.data(), name.size(), buffer);
  buffer[name.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(name.size());
}

std::string PathOfModuleChecked(HMODULE module) {
  void* handle = module == nullptr ? MainHandle() : module;
  if (!IsKnownHandle(handle)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return {};
  }
  std::string path = PathOfHandle(handle);
  if (path.empty()) SetLastError(ERROR_MOD_NOT_FOUND);
  return path;
}

}  // namespace

std::string_view LibraryDirectory() {
  // Never destroyed: threads still running while the process exits load
  // libraries by name too.
  static const std::string* const dir = new std::string([] {
    const char* env = std::getenv("ZYL_LIB_DIR");
    if (env != nullptr && *env != 0) return std::string(env);
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LibraryDirectory), &info) != 0 && info.dli_fname != nullptr) {
      std::string file = info.dli_fname;
      size_t slash = file.rfind('/');
      if (slash != std::string::npos) return file.substr(0, slash);
    }
    return std::string(".");
  }());
  return *dir;
}

void KeepSystemLibraryLoaded(const char* soname) {
  if (void* handle = Dropped(dlopen(soname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))) dlclose(handle);
}

std::string ResolveLibraryName(std::string_view name) {
  if (name.empty()) return {};
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    std::string dir(name.substr(0, slash == 0 ? 1 : slash));
    std::string_view file = name.substr(slash + 1);
    if (EndsWithNoCase(file, ".dll")) return FindInDirectory(dir, LibraryStem(file));
    std::string path(name);
    return FileExists(path) ? path : std::string();
  }
  return FindInDirectory(std::string(LibraryDirectory()), LibraryStem(name));
}

bool AddressOfUnloadedLibrary(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  {
    UnloadedRanges& unloaded = Unloaded();
    std::lock_guard<std::mutex> hold(unloaded.lock);
    if (std::none_of(unloaded.ranges.begin(), unloaded.ranges.end(),
                     [at](const auto& r) { return at >= r.first && at < r.second; }))
      return false;
  }
  // A library loaded since may lie at the same place.
  Dl_info info;
  return dladdr(address, &info) == 0;
}

}  // namespace zyl::platform

using namespace zyl::platform;

HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  return LoadByName(lpLibFileName, hFile, dwFlags);
}

HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags) {
  if (lpLibFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name;
  if (!ToUtf8Name(lpLibFileName, &name)) return nullptr;
  return LoadByName(name.c_str(), hFile, dwFlags);
}

HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }
HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

BOOL FreeLibrary(HMODULE hLibModule) {
  Loader& l = TheLoader();
  std::lock_guard<std::recursive_mutex> guard(l.lock);
  auto it = l.modules.find(hLibModule);
  if (it == l.modules.end() || (it->second.refs <= 0 && !it->second.pinned)) {
    // The executable and handles from GetModuleHandle hold no reference.
    bool known = hLibModule == MainHandle() || l.known.count(hLibModule) != 0;
    SetLastError(known ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
    return known ? TRUE : FALSE;
  }
  LoadedModule& m = it->second;
  if (m.pinned) return TRUE;
  if (--m.refs > 0) {
    dlclose(hLibModule);
    return TRUE;
  }
  if (!l.exiting) CallDllMain(hLibModule, m, DLL_PROCESS_DETACH, nullptr);
  std::string path = m.path;
  l.modules.erase(it);
  CloseHandleReference(hLibModule, path);
  return TRUE;
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* handle = hModule == nullptr ? MainHandle() : hModule;
  if (!IsKnownHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = Dropped(dlsym(handle, lpProcName));
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR lpModuleName) { return FindLoaded(lpModuleName); }

HMODULE GetModuleHandleW(LPCWSTR lpModuleName) {
  if (lpModuleName == nullptr) return FindLoaded(nullptr);
  std::string name;
  if (!ToUtf8Name(lpModuleName, &name)) return nullptr;
  return FindLoaded(name.c_str());
}

static BOOL GetModuleHandleExCommon(DWORD dwFlags, const void* name_or_address, bool wide,
                                    HMODULE* phModule) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (phModule == nullptr || (dwFlags & ~kKnown) != 0 ||
      ((dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) && (dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    if (phModule != nullptr) *phModule = nullptr;
    return FALSE;
  }
  *phModule = nullptr;
  HMODULE found;
  if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    found = FindByAddress(name_or_address);
  } else if (name_or_address == nullptr) {
    found = FindLoaded(nullptr);
  } else if (wide) {
    std::string name;
    if (!ToUtf8Name(static_cast<LPCWSTR>(name_or_address), &name)) return FALSE;
    found = FindLoaded(name.c_str());
  } else {
    found = FindLoaded(static_cast<LPCSTR>(name_or_address));
  }
  if (found == nullptr) return FALSE;
  if (found != MainHandle() && !(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> guard(l.lock);
    std::string path = PathOfHandle(found);
    void* again = Dropped(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD));
    if (again == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // A module reached this way counts as loaded: a later FreeLibrary
    // balances this reference. It gets no DllMain attach call (it is running
    // already).
    auto it = l.modules.find(again);
    bool fresh = it == l.modules.end() || it->second.refs == 0;
    TakeReference(again, path, false);
    if (fresh) l.modules[again].dll_main = nullptr;
    if (dwFlags & GET_MODULE_HANDLE_EX_FLAG_PIN) l.modules[again].pinned = true;
  }
  *phModule = found;
  return TRUE;
}

BOOL GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
  return GetModuleHandleExCommon(dwFlags, lpModuleName, true, phModule);
}

BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
  return GetModuleHandleExCommon(dwFlags, lpModuleName, false, phModule);
}

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) {
  std::string path = PathOfModuleChecked(hModule);
  if (path.empty()) return 0;
  return CopyFileName(path, lpFilename, nSize);
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  std::string path = PathOfModuleChecked(hModule);
  if (path.empty()) return 0;
  return CopyFileName(Utf8ToUtf16Lossy(path), lpFilename, nSize);
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
  if (!IsKnownHandle(hLibModule)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
