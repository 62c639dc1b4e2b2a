// The Win32 registry functions over the instance's registry store.
//
// Keys opened here are handles in the process handle table (kRegistryKey);
// the predefined roots (HKEY_CLASSES_ROOT ... 0x80000000 + n) are accepted
// wherever a key is, need no opening, and RegCloseKey on them does nothing.
// Every function may be called from any thread. The functions return a Win32
// error code and, as on Windows, leave the thread's last error alone.
//
// Deliberate differences from Windows:
//  - HKEY_CURRENT_USER is HKEY_USERS\<numeric uid> of the calling process
//    (effective uid); HKEY_CLASSES_ROOT is HKLM\Software\Classes only (no
//    per-user class merge). HKEY_CURRENT_CONFIG is
//    HKLM\System\CurrentControlSet\Hardware Profiles\Current. The other
//    predefined roots fail with ERROR_INVALID_HANDLE.
//  - There is one view: a "Wow6432Node" component right after "Software" (or
//    after "Software\Classes") is dropped, so "Software\Wow6432Node\X" and
//    "Software\X" are the same key. KEY_WOW64_32KEY and KEY_WOW64_64KEY are
//    accepted and change nothing.
//  - REG_OPTION_VOLATILE keys are stored like non-volatile ones (they survive
//    a restart of the instance). Links (REG_OPTION_CREATE_LINK) are refused
//    with ERROR_NOT_SUPPORTED.
//  - Access: the root user may write everything; any other user may write only
//    below its own HKEY_USERS\<uid>. A handle's rights are those it asked for
//    (MAXIMUM_ALLOWED and generic rights are mapped); security descriptors
//    are not stored (RegQueryInfoKey reports a 0-byte descriptor). The rule
//    is kept by this library; the database file itself is readable and
//    writable by the owner and the product group only.
//  - Every write is committed (visible to all processes) at once; RegFlushKey
//    also forces committed writes to disk.
//  - RegGetValue reports exact sizes (also for expanded strings), and
//    RegDeleteTree/RegDeleteKey refuse to empty or delete a hive root
//    (ERROR_ACCESS_DENIED) instead of deleting what they can.
//  - Subkeys enumerate in case-insensitive name order, values in the order of
//    their creation; both orders are stable while other entries come and go.
#pragma once

#include "platform/base/access_rights.h"

#include "platform/base/errors.h"
#include "platform/base/types.h"

using LSTATUS = LONG;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000000u))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000001u))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000002u))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000003u))))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000004u))))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000005u))))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000006u))))
#define HKEY_CURRENT_USER_LOCAL_SETTINGS \
  (reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(0x80000007u))))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_RESOURCE_LIST 8u
#define REG_FULL_RESOURCE_DESCRIPTOR 9u
#define REG_RESOURCE_REQUIREMENTS_LIST 10u
#define REG_QWORD 11u
#define REG_QWORD_LITTLE_ENDIAN 11u

// Standard and generic rights (shared with the other object kinds).

// Key access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_WOW64_RES 0x0300u
#define KEY_READ 0x00020019u
#define KEY_EXECUTE 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

// Key options and dispositions.
#define REG_OPTION_RESERVED 0x0u
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE 0x1u
#define REG_OPTION_CREATE_LINK 0x2u
#define REG_OPTION_BACKUP_RESTORE 0x4u
#define REG_OPTION_OPEN_LINK 0x8u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// RegNotifyChangeKeyValue filters.
#define REG_NOTIFY_CHANGE_NAME 0x1u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x2u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u
#define REG_NOTIFY_CHANGE_SECURITY 0x8u
#define REG_NOTIFY_THREAD_AGNOSTIC 0x10000000u

// RegGetValue flags.
#define RRF_RT_REG_NONE 0x00000001u
#define RRF_RT_REG_SZ 0x00000002u
#define RRF_RT_REG_EXPAND_SZ 0x00000004u
#define RRF_RT_REG_BINARY 0x00000008u
#define RRF_RT_REG_DWORD 0x00000010u
#define RRF_RT_REG_MULTI_SZ 0x00000020u
#define RRF_RT_REG_QWORD 0x00000040u
#define RRF_RT_DWORD (RRF_RT_REG_BINARY | RRF_RT_REG_DWORD)
#define RRF_RT_QWORD (RRF_RT_REG_BINARY | RRF_RT_REG_QWORD)
#define RRF_RT_ANY 0x0000FFFFu
#define RRF_SUBKEY_WOW6464KEY 0x00010000u
#define RRF_SUBKEY_WOW6432KEY 0x00020000u
#define RRF_NOEXPAND 0x10000000u
#define RRF_ZEROONFAILURE 0x20000000u

extern "C" LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired,
                                 PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
LSTATUS RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
extern "C" LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPWSTR key_class,
                                   DWORD options, REGSAM desired,
                                   const SECURITY_ATTRIBUTES* security, PHKEY result,
                                   LPDWORD disposition);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                        REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result,
                        LPDWORD disposition);
LSTATUS RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
LSTATUS RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
LSTATUS RegOpenCurrentUser(REGSAM desired, PHKEY result);
extern "C" LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_size);
extern "C" LSTATUS RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags,
                                LPDWORD type, PVOID data, LPDWORD data_size);
LSTATUS RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD data_size);
extern "C" LSTATUS RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type,
                                  const BYTE* data, DWORD data_size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD data_size);
LSTATUS RegSetKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD type, LPCVOID data,
                        DWORD data_size);
LSTATUS RegSetKeyValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD type, LPCVOID data,
                        DWORD data_size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR value_name);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR value_name);
LSTATUS RegDeleteKeyValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name);

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteKeyExA(HKEY key, LPCSTR sub_key, REGSAM desired, DWORD reserved);
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR sub_key);
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub_key);
// Copies the values and the subkeys (with theirs) of `key`\`sub_key` (null
// or empty: `key` itself) into `dest`: values of the same name in `dest` are
// overwritten, its other values and subkeys stay. `key` needs read rights,
// `dest` the rights to create subkeys and set values. A failure part-way
// leaves what was copied until then.
LSTATUS RegCopyTreeW(HKEY key, LPCWSTR sub_key, HKEY dest);

// The shell's forms: delete a key with its subtree; delete a value of a subkey.
LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR sub_key);
LSTATUS SHDeleteValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name);

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                      LPWSTR key_class, LPDWORD class_chars, PFILETIME last_write);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved,
                      LPSTR key_class, LPDWORD class_chars, PFILETIME last_write);
LSTATUS RegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD name_chars);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_chars, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD data_size);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR key_class, LPDWORD class_chars, LPDWORD reserved,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, PFILETIME last_write);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR key_class, LPDWORD class_chars, LPDWORD reserved,
                         LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                         LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                         LPDWORD security_descriptor_size, PFILETIME last_write);

// Registers for one notification of a change to `key` (and below it with
// `watch_subtree`) made by any process of the instance. Asynchronous: `event`
// is set once when a matching change commits or when `key` is closed.
// Synchronous (`asynchronous` FALSE): returns after such a change; this wait
// has no bound, as on Windows. REG_NOTIFY_CHANGE_ATTRIBUTES and
// REG_NOTIFY_CHANGE_SECURITY are accepted; nothing here changes attributes or
// security, so alone they never fire.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD notify_filter, HANDLE event,
                                BOOL asynchronous);
