// Varrow's exports (the server half of the PAL_ contract) and the library's
// attach and detach. Every export checks its arguments first and never throws.
#include "platform/module/module.h"
#include "transport/common/pal_kit.h"
#include "transport/rpc/varrow/varrow_app.h"

using varrow::DescriptorRef;
using varrow::TheProvider;
using zyl::pal::PalGuarded;

namespace {

int InformationCallback(const WCHAR*) {
  if (TheProvider().app != nullptr)
    rpcpal::WriteInformation(u"<html>\r\n<head><titel>Varrow</title></head>\r\n<body>\r\n" +
                             TheProvider().app->ClientListText() + u"</body>\r\n</html>");
  return 0;
}

bool IsListener(ULONG64 handle) {
  return TheProvider().listeners.load() == 1 && TheProvider().app != nullptr &&
         handle == reinterpret_cast<ULONG64>(TheProvider().app);
}

}  // namespace

PAL_EXPORT BOOL DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    rpcpal::BindPing(u"Plonder_x64.dll", &TheProvider().ping);
    rpcpal::OpenDiagnosis(u"VARROW", &InformationCallback);
    TheProvider().app = new varrow::CCARROWINApp();
    // The runtime may call into the library until the process ends.
    LoadLibraryW(u"Varrow_x64.dll");
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    rpcpal::CloseDiagnosis();
    rpcpal::UnbindPing(&TheProvider().ping);
  }
  return TRUE;
}

PAL_EXPORT HRESULT PAL_Listen(LPCWSTR endpoint, PalServerCallback callback, PalAllocFunction alloc,
                              PalFreeFunction free_fn, ULONG64 context, ULONG64* listen_handle) {
  varrow::Provider& p = TheProvider();
  if (p.listeners.fetch_add(1) != 0) {
    p.listeners.fetch_sub(1);
    return CAL_E_ALREADY_LISTENING;
  }
  if (callback == nullptr || listen_handle == nullptr ||
      !zyl::pal::AllocatorPairValid(alloc, free_fn) || p.app == nullptr) {
    rpcpal::Trace(rpcpal::kError, rpcpal::kLevelConnection, "PAL_Listen error invalid parameter");
    p.listeners.fetch_sub(1);
    return PAL_E_INVALID_ARG;
  }
  *listen_handle = PAL_INVALID_LISTEN_HANDLE;
  p.alloc = alloc;
  p.free_fn = free_fn;
  p.app->callback = callback;
  p.app->context = context;
  const HRESULT hr = PalGuarded(
      [&] { return p.app->Install(endpoint != nullptr && endpoint[0] != 0 ? endpoint : nullptr); });
  if (hr != S_OK) {
    rpcpal::Trace(rpcpal::kError, rpcpal::kLevelConnection,
                  "PAL_Listen error install rpc service 0x%08X", static_cast<unsigned>(hr));
    p.app->callback = nullptr;
    p.listeners.fetch_sub(1);
    return hr;
  }
  *listen_handle = reinterpret_cast<ULONG64>(p.app);
  return S_OK;
}

PAL_EXPORT HRESULT PAL_StopListen(ULONG64 listen_handle) {
  varrow::Provider& p = TheProvider();
  if (!IsListener(listen_handle)) return PAL_E_INVALID_ARG;
  const HRESULT hr = PalGuarded([&] { return static_cast<HRESULT>(p.app->Remove(true)); });
  p.app->callback = nullptr;
  p.app->context = 0;
  p.alloc = nullptr;
  p.free_fn = nullptr;
  p.listeners.fetch_sub(1);
  return hr;
}

PAL_EXPORT HRESULT PAL_ServerSend(ULONG64 listen_handle, DWORD client_id, void* data,
                                  DWORD length) {
  if (!IsListener(listen_handle) || data == nullptr || length == 0) return PAL_E_INVALID_ARG;
  varrow::Provider& p = TheProvider();
  DescriptorRef d = p.app->table.Find(static_cast<USHORT>(client_id));
  if (!d || client_id > 0xFFFF) {
    zyl::pal::ReleaseSendBuffer(data, p.free_fn.load());
    return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
  }
  if (d->refuse_all)
    rpcpal::Trace(rpcpal::kWarning, rpcpal::kLevelMessage,
                  "Refusing InternalByteStreamToClient() Client ID: %d", client_id);
  return PalGuarded([&] { return varrow::InternalByteStreamToClient(d.get(), data, length); });
}

PAL_EXPORT HRESULT PAL_ServerGetConnectionInfo(ULONG64 listen_handle, DWORD client_id,
                                               DWORD info_code, VARIANT* value) {
  if (!IsListener(listen_handle) || value == nullptr) return PAL_E_INFO_INVALID_ARG;
  DescriptorRef d = TheProvider().app->table.Find(static_cast<USHORT>(client_id));
  if (!d || client_id > 0xFFFF) return E_FAIL;
  std::u16string address;
  std::u16string computer_name;
  {
    std::lock_guard<std::mutex> lock(d->lock);
    address = zyl::pal::PeerAddressText(d->address);
    computer_name = d->computer_name;
  }
  return zyl::pal::AnswerInformation(info_code,
                                     {{PAL_INFO_ADDRESS, address},
                                      {PAL_INFO_PORT, u""},
                                      {PAL_INFO_COMPUTER_NAME, computer_name}},
                                     value, {PAL_E_INVALID_ARG, /*clears_value=*/true});
}
