// NTSTATUS, the result type of the cryptography library, and the status codes
// its functions return. The values are the documented Windows ones: callers
// compare them and trace them as numbers.
#pragma once

#include "platform/base/types.h"

using NTSTATUS = LONG;

#define BCRYPT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)

#define STATUS_SUCCESS (static_cast<NTSTATUS>(0x00000000))
#define STATUS_BUFFER_OVERFLOW (static_cast<NTSTATUS>(0x80000005u))
#define STATUS_UNSUCCESSFUL (static_cast<NTSTATUS>(0xC0000001u))
#define STATUS_NOT_IMPLEMENTED (static_cast<NTSTATUS>(0xC0000002u))
#define STATUS_INVALID_HANDLE (static_cast<NTSTATUS>(0xC0000008u))
#define STATUS_INVALID_PARAMETER (static_cast<NTSTATUS>(0xC000000Du))
#define STATUS_NO_MEMORY (static_cast<NTSTATUS>(0xC0000017u))
#define STATUS_BUFFER_TOO_SMALL (static_cast<NTSTATUS>(0xC0000023u))
#define STATUS_DATA_ERROR (static_cast<NTSTATUS>(0xC000003Eu))
#define STATUS_NOT_SUPPORTED (static_cast<NTSTATUS>(0xC00000BBu))
#define STATUS_INVALID_BUFFER_SIZE (static_cast<NTSTATUS>(0xC0000206u))
#define STATUS_NOT_FOUND (static_cast<NTSTATUS>(0xC0000225u))
#define STATUS_AUTH_TAG_MISMATCH (static_cast<NTSTATUS>(0xC000A002u))
