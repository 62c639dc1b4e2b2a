// The RPC server provider's listener (one per process) and its provider-wide
// state.
//
// CCARROWINApp owns the client table and the listen thread that runs the
// process's RPC server (endpoint, interface registration, endpoint map,
// listening) while the host listens. Install starts it and waits for its
// start; Remove stops the server's listening, ends every client's listen
// call (bounded: a listen call stuck in a callback to a hung client has its
// connection aborted) and unregisters.
//
// Threads: the host's threads call Install/Remove (serialised by the
// listener count of the exports); the RPC runtime's call threads use the
// table and the callback. Locks: the table lock (inside CClientTable), the
// interface lock for ClearRPCInterface; the table lock is never held while
// waiting for a listen call.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/rpc/rpc.h"
#include "transport/pal_provider.h"
#include "transport/rpc/provider_support.h"
#include "transport/rpc/varrow/client_table.h"

namespace varrow {

inline constexpr UINT kMinCallThreads = 64;
inline constexpr UINT kMaxCalls = 512;
inline constexpr const WCHAR* kConfigKey = u"SOFTWARE\\HALVORN\\OSTLIN\\RPC\\CONFIG";
inline constexpr const WCHAR* kDebugKey = u"SOFTWARE\\HALVORN\\ZYL";
// Thread messages of a client's listen call.
inline constexpr UINT WM_SEND_DATA = 1038;

class CCARROWINApp {
 public:
  CCARROWINApp();
  ~CCARROWINApp();

  HRESULT Install(LPCWSTR endpoint);
  // Stops listening and drops every client; the result of stopping. From
  // inside a call of the server (RPC_Shutdown) the listen thread, which
  // waits for that call to end, is not waited for.
  RPC_STATUS Remove(bool wait_for_listen_thread);
  void ClearRPCInterface();

  // Reports an event to the host; 1726 without a callback.
  HRESULT Report(USHORT client_id, DWORD event, void* data, DWORD length);
  // Ends a client's listen call and reports "disconnected" (once).
  void DisconnectClient(USHORT client_id);
  // Runs the rundown of a client once: removes it and reports event 3.
  void RundownClient(USHORT client_id);
  std::u16string ClientListText();

  CClientTable table;
  std::atomic<PalServerCallback> callback{nullptr};
  std::atomic<ULONG64> context{0};

 private:
  static DWORD ListenThread(LPVOID parameter);
  std::atomic<DWORD> started_{0};
  std::atomic<DWORD> listening_{0};
  std::atomic<DWORD> endpoint_registered_{0};
  std::atomic<DWORD> interface_registered_{0};
  RPC_BINDING_VECTOR* bindings_ = nullptr;
  GUID object_{};
  HANDLE listen_thread_ = nullptr;
  std::mutex interface_lock_;
};

// Provider-wide state.
struct Provider {
  rpcpal::PingBinding ping;
  std::atomic<PalAllocFunction> alloc{nullptr};
  std::atomic<PalFreeFunction> free_fn{nullptr};
  std::atomic<DWORD> given_up{0};
  std::atomic<DWORD> port{0};
  std::atomic<LONG> listeners{0};
  CCARROWINApp* app = nullptr;
};
Provider& TheProvider();

// The send path behind PAL_ServerSend; releases the message in every case.
HRESULT InternalByteStreamToClient(CClientDescriptor* descriptor, void* message, DWORD length);

}  // namespace varrow
