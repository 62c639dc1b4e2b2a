/*
 * Formats object names as ASCII text in a local array, then widens them into the caller's UTF-16
 * buffer through one shared helper that makes the final length check. Processes that share an
 * object must pass identical ids, direction and kind, since the text is all that links them. No
 * state is kept between calls.
 */
#include "central/access/channel/ipc_object_names.h"

#include <cstdio>
#include <string>

#include "platform/base/access_rights.h"
#include "platform/base/errors.h"
#include "platform/kernel/mutex.h"

namespace {

// Indexed by kind, so the order must match the QVE_IPC_OBJECT_* values; the builders refuse kinds
// above 3 before indexing.
constexpr char kKindLetters[] = "MNFD";

// Widens an ASCII name into the buffer when it fits with its terminator.
HRESULT Put(const char* text, int length, WCHAR* buffer, uint32_t buffer_chars) {
  // A negative length is snprintf's error result and is tested before the cast, which would turn
  // it into a huge value. On failure the buffer stays untouched.
  if (length < 0 || static_cast<uint32_t>(length) + 1 > buffer_chars) return E_FAIL;
  for (int i = 0; i <= length; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  return S_OK;
}

const char* DirectionText(uint32_t direction) {
  return direction == QVE_IPC_APP_TO_SERVICE ? "AS" : "SA";
}

}  // namespace

HRESULT BuildIPCObjectName(WCHAR* buffer, uint32_t buffer_chars, uint32_t process_id,
                           uint16_t server_id, uint16_t client_id, uint16_t connect_id,
                           uint32_t direction, uint32_t kind) {
  // The finished name takes 33 characters plus the terminator, so sizes 32 and 33 pass here and
  // are refused by Put.
  if (!buffer || buffer_chars < 32 || kind > 3) return E_FAIL;
  char text[64];
  // Process 0x1A2B with ids 1, 2, 3, direction 1 and kind 0 gives
  // "Global\ZYL00001A2B000100020003ASM".
  const int n =
      std::snprintf(text, sizeof text, "Global\\ZYL%08X%04X%04X%04X%s%c", process_id, server_id,
                    client_id, connect_id, DirectionText(direction), kKindLetters[kind]);
  return Put(text, n, buffer, buffer_chars);
}

HRESULT BuildLocalIPCObjectName(WCHAR* buffer, uint32_t buffer_chars, uint32_t first_process_id,
                                uint32_t second_process_id, uint16_t connect_id, uint32_t direction,
                                uint32_t kind) {
  if (!buffer || buffer_chars < 32 || kind > 3) return E_FAIL;
  char text[64];
  const int n =
      std::snprintf(text, sizeof text, "Global\\ZYLLOCAL%08X%08X%04X%s%c", first_process_id,
                    second_process_id, connect_id, DirectionText(direction), kKindLetters[kind]);
  return Put(text, n, buffer, buffer_chars);
}

HRESULT BuildProcessExitMutexName(uint32_t process_id, uint8_t server_flag, uint16_t buffer_chars,
                                  WCHAR* buffer) {
  // 33 fixed characters, 8 hex digits, the two-character suffix and the terminator make exactly
  // 44.
  if (!buffer || buffer_chars < 44) return E_FAIL;
  char text[64];
  const int n = std::snprintf(text, sizeof text, "Global\\ZYLCAL_PROCESS_EXIT_MUTEX_%08X%s",
                              process_id, server_flag == 1 ? "_S" : "_C");
  return Put(text, n, buffer, buffer_chars);
}

HRESULT BuildClientServiceExitMutexName(bool as_service, uint32_t buffer_chars, WCHAR* buffer) {
  if (!buffer || buffer_chars < 40) return E_FAIL;
  const char* text = as_service ? "Global\\ZYL_CORVALE_PROCESS_EXIT_MUTEX"
                                : "Local\\ZYL_CORVALE_PROCESS_EXIT_MUTEX";
  return Put(text, static_cast<int>(std::char_traits<char>::length(text)), buffer, buffer_chars);
}

HANDLE OpenClientServiceExitMutex() {
  WCHAR name[40];
  for (bool global : {true, false}) {
    if (FAILED(BuildClientServiceExitMutexName(global, 40, name))) continue;
    // The caller owns the returned handle and must close it.
    if (HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, name)) return h;
  }
  return nullptr;
}
