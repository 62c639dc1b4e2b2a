// The error information of a failed call on the wire. A reply whose result
// is a failure may carry the texts of the executing thread's error object
// after its parameter data, in a trailer that readers which do not know it
// pass over (they read only what the size table names):
//
//   body (header, size table, data) | description (UTF-16) | source (UTF-16) |
//   u32 description bytes | u32 source bytes | u32 body length | u32 "ZERR"
//
// The trailer is recognised only when the four numbers add up to the whole
// telegram exactly; each text is at most kMaxErrorText bytes.
//
// Threads: plain functions; the thread's error slot is the calling thread's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace zyl::ferrox {

inline constexpr uint32_t kErrorTrailerMagic = 0x5252455A;  // "ZERR"
inline constexpr uint32_t kMaxErrorText = 16384;

// Takes the calling thread's error object (GetErrorInfo) and appends its
// description and source to `reply`; nothing when the thread has none.
void AppendThreadErrorInfo(std::string* reply);
// The body length of a telegram with a trailer, and its texts; false when
// it carries none (then *body_length = length).
bool ReadErrorTrailer(const void* telegram, size_t length, size_t* body_length,
                      std::u16string* description, std::u16string* source);
// Sets the calling thread's error object from a trailer (interface `iid`);
// false when the telegram carries none.
bool SetThreadErrorFromTrailer(const void* telegram, size_t length, const IID& iid);

}  // namespace zyl::ferrox
