// Trevick's exports (the client half of the PAL_ contract) and the library's
// attach and detach. Every export checks its arguments first and never throws.
#include <cstdlib>
#include <string>

#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/rpc/trevick/communication_instance.h"

using trevick::TheInstance;
using zyl::pal::PalGuarded;

namespace palrpc {
// Uses the caller's allocator once one is stored in the instance, and the C heap until then. A
// request for 0 bytes asks for 1, so neither allocator ever sees a zero size.
void* MIDL_user_allocate(size_t size) {
  PalAllocFunction alloc = TheInstance().alloc.load();
  if (alloc != nullptr) return alloc(static_cast<DWORD>(size == 0 ? 1 : size));
  return std::malloc(size == 0 ? 1 : size);
}
// The function is picked at the time of the free, not of the allocation. A block must therefore be
// freed under the same alloc/free_fn pair it came from; changing the pair while blocks are out
// would hand them to the wrong heap.
void MIDL_user_free(void* p) {
  PalFreeFunction free_fn = TheInstance().free_fn.load();
  if (free_fn != nullptr)
    free_fn(p);
  else
    std::free(p);
}
}  // namespace palrpc

namespace {

int InformationCallback(const WCHAR*) {
  rpcpal::WriteInformation(u"<html>\r\n<head><titel>Trevick</title></head>\r\n<body>\r\n" +
                           TheInstance().ConnectionListText() + u"</body>\r\n</html>");
  return 0;
}

}  // namespace

PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    for (rpcpal::PingBinding* binding : {&TheInstance().ping, &TheInstance().watch_ping})
      rpcpal::BindPing(u"Plonder_x64.dll", binding);
    rpcpal::OpenDiagnosis(u"Trevick", &InformationCallback);
    // Receiver threads may run until the process ends.
    LoadLibraryW(u"Trevick_x64.dll");
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // `reserved` is null when the library is unloaded and non-null when the process is ending,
    // where nothing is undone because the other threads are already gone. The steps run in the
    // reverse order of the attach.
    rpcpal::CloseDiagnosis();
    rpcpal::UnbindPing(&TheInstance().watch_ping);
    rpcpal::UnbindPing(&TheInstance().ping);
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Connect(LPCWSTR server, LPCWSTR endpoint, PalClientCallback callback,
                               PalAllocFunction alloc, PalFreeFunction free_fn, ULONG64 context,
                               ULONG64* connection) {
  return PalGuarded([&] {
    return TheInstance().Connect(server, endpoint, callback, alloc, free_fn, context, connection);
  });
}

PAL_EXPORT HRESULT PAL_Disconnect(ULONG64 connection) {
  if (connection == 0) return PAL_E_INVALID_ARG;
  // Connections are 32-bit values carried in 64 bits. Without this check the cast below would drop
  // the high half, and 0x100000005 would act on connection 5.
  if (connection > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return PalGuarded([&] { return TheInstance().Disconnect(static_cast<DWORD>(connection)); });
}

PAL_EXPORT HRESULT PAL_Send(ULONG64 connection, void* data, DWORD length) {
  if (connection == 0 || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  if (connection > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return PalGuarded([&] {
    return TheInstance().ByteStreamToServer(static_cast<DWORD>(connection), data, length);
  });
}

PAL_EXPORT HRESULT PAL_GetConnectionInfo(ULONG64 connection, DWORD code, VARIANT* value) {
  if (connection == 0 || value == nullptr) return PAL_E_INVALID_ARG;
  if (connection > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  return PalGuarded(
      [&] { return TheInstance().GetConnectionInfo(static_cast<DWORD>(connection), code, value); });
}

PAL_EXPORT HRESULT PAL_NormalizeName(LPCWSTR name, LPWSTR buffer, DWORD* length) {
  if (name == nullptr || length == nullptr) return PAL_E_INVALID_ARG;
  std::u16string text(name);
  // Works on a copy, so the caller's name stays as it is. Only ASCII letters change: "srv-01"
  // becomes "SRV-01", while an accented letter is kept.
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return zyl::pal::CopyNormalizedName(text, buffer, length);
}
