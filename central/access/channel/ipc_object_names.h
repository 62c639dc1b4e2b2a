// Names of the named objects that an application process and a
// central-communication process share: the four objects of each direction of
// a local channel (normal and local-shortcut form) and the process-exit
// mutexes through which cooperating processes learn of each other's end.
//
// All builders write a NUL-terminated UTF-16 name into the caller's buffer
// and answer E_FAIL for a missing buffer or one too small for the name and
// its terminator (S_OK otherwise). Stateless; any thread may call them.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

// Direction value 1: application to service ("AS"); any other: "SA".
inline constexpr uint32_t QVE_IPC_APP_TO_SERVICE = 1;
inline constexpr uint32_t QVE_IPC_SERVICE_TO_APP = 0;
// Object kinds: 0 mapping "M", 1 new-data event "N", 2 buffer-free event
// "F", 3 receiver-closed event "D".
inline constexpr uint32_t QVE_IPC_OBJECT_MAPPING = 0;
inline constexpr uint32_t QVE_IPC_OBJECT_NEW_DATA = 1;
inline constexpr uint32_t QVE_IPC_OBJECT_BUFFER_FREE = 2;
inline constexpr uint32_t QVE_IPC_OBJECT_RECEIVER_CLOSED = 3;
// Size of the buffers in which the channel halves keep their names.
inline constexpr uint32_t QVE_IPC_NAME_CHARS = 64;

// "Global\ZYL%08X%04X%04X%04X" + "AS"/"SA" + kind letter. E_FAIL also for a
// kind outside 0 to 3.
HRESULT BuildIPCObjectName(WCHAR* buffer, uint32_t buffer_chars, uint32_t process_id,
                           uint16_t server_id, uint16_t client_id, uint16_t connect_id,
                           uint32_t direction, uint32_t kind);
// "Global\ZYLLOCAL%08X%08X%04X" + "AS"/"SA" + kind letter.
HRESULT BuildLocalIPCObjectName(WCHAR* buffer, uint32_t buffer_chars, uint32_t first_process_id,
                                uint32_t second_process_id, uint16_t connect_id, uint32_t direction,
                                uint32_t kind);
// "Global\ZYLCAL_PROCESS_EXIT_MUTEX_%08X" + "_S" (server_flag 1) or "_C";
// the buffer must hold at least 44 characters.
HRESULT BuildProcessExitMutexName(uint32_t process_id, uint8_t server_flag, uint16_t buffer_chars,
                                  WCHAR* buffer);
// "Global\ZYL_CORVALE_PROCESS_EXIT_MUTEX" (as_service) or the "Local\" one;
// the buffer must hold at least 40 characters.
HRESULT BuildClientServiceExitMutexName(bool as_service, uint32_t buffer_chars, WCHAR* buffer);
// Opens the client service's exit mutex with SYNCHRONIZE, the global name
// first, then the local one; null when neither exists.
HANDLE OpenClientServiceExitMutex();
