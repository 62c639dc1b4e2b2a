// The provider kit: what every transport provider library writes around the
// PAL_ functions of transport/pal_provider.h, written once.
//
//  - PAL_EXPORT marks an export; PalGuarded runs an export's body so that no
//    exception leaves the library (E_UNEXPECTED instead).
//  - The argument rules that all providers share: a listen handle is never 0
//    or all-ones; an allocator comes together with its free function.
//  - The information answers: codes 4 and 5 are VT_I4 0 on both sides, every
//    other code a provider serves is a string; an answer first clears the
//    caller's VARIANT (the caller initialised it and clears it later), so a
//    VARIANT used for several questions leaks nothing.
//  - PAL_NormalizeName's buffer rule: the name and its terminator are copied
//    when the caller's buffer holds more characters than the name, else the
//    needed length is given back with ERROR_BUFFER_OVERFLOW.
//  - The buffer-ownership rule: a data buffer handed to PAL_Send or
//    PAL_ServerSend passes to the provider once the call has accepted it;
//    from then on a PalSendBuffer holds it and releases it through the free
//    function of its listener or connection when the call is done with it,
//    whatever the send gave. A call refused before that point leaves the
//    buffer with the caller. A buffer is released only through a free
//    function the caller gave: without one the provider leaves it alone (it
//    cannot know where the caller's memory came from).
//
// Threads: everything here may be used from any thread; nothing is shared.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/oleaut/bstr.h"
#include "transport/pal_provider.h"

#define PAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace zyl::pal {

// Runs an export's body; an exception thrown out of it becomes E_UNEXPECTED.
template <typename Fn>
HRESULT PalGuarded(Fn fn) noexcept {
  try {
    return fn();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// 0 and all-ones never name a listener.
inline bool ValidListenHandle(ULONG64 handle) {
  return handle != 0 && handle != PAL_INVALID_LISTEN_HANDLE;
}

// The allocator and the free function are given together or not at all.
inline bool AllocatorPairValid(PalAllocFunction alloc, PalFreeFunction free_fn) {
  return (alloc == nullptr) == (free_fn == nullptr);
}

// Releases a data buffer through the caller's free function; nothing without
// one, and nothing for a null buffer. A free function that throws is not
// allowed to reach the provider's caller: false then, for the caller's trace.
inline bool ReleaseSendBuffer(void* data, PalFreeFunction free_fn) noexcept {
  if (data == nullptr || free_fn == nullptr) return true;
  try {
    free_fn(data);
    return true;
  } catch (...) {
    return false;
  }
}

// A data buffer the provider has accepted: released at the end of the scope
// (or at Release) through the free function given with its listener or
// connection. Not copyable; one owner.
class PalSendBuffer {
 public:
  PalSendBuffer(void* data, PalFreeFunction free_fn) noexcept : data_(data), free_(free_fn) {}
  ~PalSendBuffer() { Release(); }
  PalSendBuffer(const PalSendBuffer&) = delete;
  PalSendBuffer& operator=(const PalSendBuffer&) = delete;

  void* data() const { return data_; }
  // Releases the buffer now; later calls do nothing.
  void Release() noexcept {
    void* data = data_;
    data_ = nullptr;
    ReleaseSendBuffer(data, free_);
  }

 private:
  void* data_;
  PalFreeFunction free_;
};

// One string answer of an information code. A text without characters
// (std::u16string_view()) answers a null BSTR; u"" an empty one.
struct PalInfoText {
  DWORD code;
  std::u16string_view text;
};

// The server side's text for code 1: "IP=%03d.%03d.%03d.%03d" of an IPv4
// address kept with its first octet in the low byte; empty for address 0.
inline std::u16string PeerAddressText(DWORD address) {
  if (address == 0) return {};
  return zyl::platform::FormatW(u"IP=%03d.%03d.%03d.%03d", address & 0xFF, (address >> 8) & 0xFF,
                                (address >> 16) & 0xFF, (address >> 24) & 0xFF);
}

// How a provider answers a code it does not serve: with `result`, the
// VARIANT untouched, or (clears_value) set to VT_EMPTY.
struct PalInfoRefusal {
  HRESULT result = PAL_E_INVALID_ARG;
  bool clears_value = false;
};

// Answers `code` into the caller's `value` (not null): codes 4 and 5 VT_I4 0,
// a code of `texts` its VT_BSTR, any other code as `refusal` says.
inline HRESULT AnswerInformation(DWORD code, std::initializer_list<PalInfoText> texts,
                                 VARIANT* value, PalInfoRefusal refusal = {}) {
  if (code == PAL_INFO_RESERVED4 || code == PAL_INFO_RESERVED5) {
    VariantClear(value);
    value->vt = VT_I4;
    value->lVal = 0;
    return S_OK;
  }
  for (const PalInfoText& answer : texts) {
    if (answer.code != code) continue;
    VariantClear(value);
    value->vt = VT_BSTR;
    value->bstrVal = answer.text.data() == nullptr
                         ? nullptr
                         : SysAllocStringLen(answer.text.data(), static_cast<UINT>(answer.text.size()));
    return S_OK;
  }
  if (refusal.clears_value) {
    VariantClear(value);
    value->vt = VT_EMPTY;
  }
  return refusal.result;
}

// PAL_NormalizeName's answer for the normalised `name`: copied with its
// terminator when `buffer` is given and *length is more than name.size(), S_OK;
// else *length = name.size() + 1 and HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW).
inline HRESULT CopyNormalizedName(std::u16string_view name, LPWSTR buffer, DWORD* length) {
  if (buffer != nullptr && *length > name.size()) {
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    return S_OK;
  }
  *length = static_cast<DWORD>(name.size() + 1);
  return HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW);
}

}  // namespace zyl::pal
