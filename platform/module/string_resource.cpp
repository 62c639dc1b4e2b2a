#include "platform/module/string_resource.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/code_page.h"
#include "platform/base/errors.h"
#include "platform/module/module.h"

namespace {

// Announced tables with the dynamic linker's record of the module holding
// each. The lock is never held while calling into the dynamic linker, so a
// thread loading a library (which holds the linker's lock and announces its
// tables) and a thread looking up a string cannot block each other.
struct Announced {
  const void* module;  // the module's link_map
  const ZYL_STRING_RESOURCE* table;
};
struct Tables {
  std::mutex lock;
  std::vector<Announced> tables;
};
Tables& TheTables() {
  static Tables* tables = new Tables;  // never destroyed: modules unload during exit
  return *tables;
}

const void* ModuleOfAddress(const void* address) {
  Dl_info info;
  void* map = nullptr;
  if (dladdr1(address, &info, &map, RTLD_DL_LINKMAP) == 0) return nullptr;
  return map;
}

const void* ModuleOfHandle(void* handle) {
  void* map = nullptr;
  if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

// The text of `id` in the module's tables, or nullptr (error already set).
// The texts stay valid while the caller holds the module.
const char16_t* FindString(HINSTANCE module, UINT id, size_t* length) {
  void* handle = module != nullptr ? static_cast<void*>(module) : static_cast<void*>(GetModuleHandleW(nullptr));
  const void* map = ModuleOfHandle(handle);
  if (map != nullptr) {
    Tables& t = TheTables();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const Announced& announced : t.tables) {
      if (announced.module != map) continue;
      for (const ZYL_STRING_RESOURCE* entry = announced.table; entry->text != nullptr; ++entry) {
        if (entry->id != id) continue;
        size_t n = 0;
        while (entry->text[n] != u'\0') ++n;
        if (n == 0) break;
        *length = n;
        return entry->text;
      }
    }
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

}  // namespace

ZylStringTableRegistration::ZylStringTableRegistration(const ZYL_STRING_RESOURCE* table) : table_(table) {
  const void* map = ModuleOfAddress(table);
  if (map == nullptr) return;
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  try {
    t.tables.push_back({map, table});
  } catch (...) {
    // Out of memory while loading: the module's strings stay unavailable.
  }
}

ZylStringTableRegistration::~ZylStringTableRegistration() {
  Tables& t = TheTables();
  std::lock_guard<std::mutex> guard(t.lock);
  for (auto it = t.tables.begin(); it != t.tables.end(); ++it) {
    if (it->table == table_) {
      t.tables.erase(it);
      break;
    }
  }
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = 0;
  const char16_t* text = FindString(hInstance, uID, &length);
  if (cchBufferMax == 0) {
    *reinterpret_cast<const WCHAR**>(lpBuffer) = text;
    return text != nullptr ? static_cast<int>(length) : 0;
  }
  if (text == nullptr) {
    lpBuffer[0] = 0;
    return 0;
  }
  size_t n = length < static_cast<size_t>(cchBufferMax - 1) ? length : static_cast<size_t>(cchBufferMax - 1);
  for (size_t i = 0; i < n; ++i) lpBuffer[i] = static_cast<WCHAR>(text[i]);
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
  if (lpBuffer == nullptr || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  size_t length = 0;
  const char16_t* text = FindString(hInstance, uID, &length);
  if (text == nullptr) {
    lpBuffer[0] = 0;
    return 0;
  }
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0,
                                  nullptr, nullptr);
  std::string converted(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) {
    WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), converted.data(), bytes,
                        nullptr, nullptr);
  }
  size_t n = converted.size() < static_cast<size_t>(cchBufferMax - 1) ? converted.size()
                                                                      : static_cast<size_t>(cchBufferMax - 1);
  for (size_t i = 0; i < n; ++i) lpBuffer[i] = converted[i];
  lpBuffer[n] = 0;
  return static_cast<int>(n);
}
