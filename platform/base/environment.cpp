/*
 * Reads, changes and expands environment variables, and caches the process id. The W functions
 * turn names and values into UTF-8, so both families share the same lookup and update code on the
 * C library's environment. Lookup and SetVariable take one lock around the name search and the
 * access that follows it; FindName relies on its caller holding that lock. Expansion builds the
 * complete text first and copies it out only if it fits with its terminator.
 */
#include "platform/base/environment.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/utf.h"

extern char** environ;

namespace {

// Allocated once and never destroyed, so the lock still works for code that runs during static
// destruction at exit.
std::mutex& EnvLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Folds only A to Z; other bytes, including those of multi-byte UTF-8 characters, must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The spelling under which `name` exists (EnvLock held), if it does.
std::optional<std::string> FindName(const std::string& name) {
  if (getenv(name.c_str())) return name;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Skips entries that have no '=' or begin with one, since neither yields a name.
    if (!eq || eq == *e) continue;
    std::string_view candidate(*e, static_cast<size_t>(eq - *e));
    if (EqualNoCase(candidate, name)) return std::string(candidate);
  }
  return std::nullopt;
}

std::optional<std::string> Lookup(const std::string& name) {
  std::lock_guard guard(EnvLock());
  auto found = FindName(name);
  if (!found) return std::nullopt;
  // The value is copied while the lock is held, because a later setenv or unsetenv may invalidate
  // the pointer getenv returns.
  return std::string(getenv(found->c_str()));
}

bool ValidName(std::string_view name) { return !name.empty() && name.find('=') == std::string_view::npos; }

BOOL SetVariable(const std::string& name, const std::string* value) {
  if (!ValidName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(EnvLock());
  auto existing = FindName(name);
  // With PATH present, setting "path" updates PATH; using the caller's spelling would add a second
  // variable beside it.
  const std::string& key = existing ? *existing : name;
  // Removing a variable that does not exist counts as success.
  int rc = value ? setenv(key.c_str(), value->c_str(), 1) : (existing ? unsetenv(key.c_str()) : 0);
  if (rc != 0) {
    zyl::platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

// Expands %NAME% references of `src`.
template <class C>
std::basic_string<C> Expand(std::basic_string_view<C> src) {
  std::basic_string<C> out;
  size_t i = 0;
  while (i < src.size()) {
    if (src[i] != '%') {
      out.push_back(src[i++]);
      continue;
    }
    size_t close = src.find(static_cast<C>('%'), i + 1);
    if (close == std::basic_string_view<C>::npos) {
      out.append(src.substr(i));
      break;
    }
    std::basic_string_view<C> name = src.substr(i + 1, close - i - 1);
    std::optional<std::string> value;
    if (!name.empty()) {
      if constexpr (std::is_same_v<C, char>) {
        // Each reference takes the lock by itself, so a concurrent change may show in later
        // references of the same string.
        value = Lookup(std::string(name));
      } else {
        value = Lookup(zyl::platform::Utf16ToUtf8Lossy(name));
      }
    }
    if (value) {
      if constexpr (std::is_same_v<C, char>) {
        // The value is appended to the output and not scanned again, so percent signs inside it
        // stay literal.
        out.append(*value);
      } else {
        out.append(zyl::platform::Utf8ToUtf16Lossy(*value));
      }
      i = close + 1;
    } else if (name.empty()) {
      // "%%": the first percent is literal, the second may open a reference.
      out.push_back('%');
      // Continues at the second percent, not after it: with A=x, "%%A%" becomes "%x".
      i = close;
    } else {
      // The closing percent is used up here and cannot open another reference.
      out.append(src.substr(i, close - i + 1));
      i = close + 1;
    }
  }
  return out;
}

template <class C>
DWORD CopyOut(const std::basic_string<C>& value, C* buffer, DWORD size) {
  // For "abc" a size of 4 copies and returns 3, while a size of 3 returns 4. A result below `size`
  // therefore means the text was copied.
  if (value.size() + 1 > size || !buffer) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(C));
  return static_cast<DWORD>(value.size());
}

}  // namespace

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto value = Lookup(zyl::platform::Utf16ToUtf8Lossy(name));
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(zyl::platform::Utf8ToUtf16Lossy(*value), buffer, size);
}

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  auto value = Lookup(name);
  if (!value) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return CopyOut(*value, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string narrow_value;
  if (value) narrow_value = zyl::platform::Utf16ToUtf8Lossy(value);
  return SetVariable(zyl::platform::Utf16ToUtf8Lossy(name), value ? &narrow_value : nullptr);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A std::string cannot be built from a null pointer, so null becomes an empty string here; the
  // pointer passed on the next line keeps removal apart from setting an empty value.
  std::string narrow_value = value ? value : "";
  return SetVariable(name, value ? &narrow_value : nullptr);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dest, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string out = Expand(std::u16string_view(src, zyl::platform::WideLength(src)));
  if (out.size() + 1 <= size && dest) std::memcpy(dest, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(out.size() + 1);
}

DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dest, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out = Expand(std::string_view(src));
  if (out.size() + 1 <= size && dest) std::memcpy(dest, out.c_str(), out.size() + 1);
  return static_cast<DWORD>(out.size() + 1);
}

namespace {

// The process id, read once; a forked child reads its own.
std::atomic<DWORD> g_process_id{0};
// A forked child inherits the parent's memory and with it the cached id; 0 makes the next call ask
// the system again.
void ForgetProcessIdInChild() { g_process_id.store(0, std::memory_order_relaxed); }
// The variable exists only so that the handler is registered during static initialisation.
const int g_process_id_fork_handler = pthread_atfork(nullptr, nullptr, &ForgetProcessIdInChild);

}  // namespace

DWORD GetCurrentProcessId() {
  DWORD id = g_process_id.load(std::memory_order_relaxed);
  // Threads that get here together all store the same id, so no lock or stronger memory order is
  // needed.
  if (id == 0) {
    id = static_cast<DWORD>(getpid());
    g_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}
