// CProxyRequest: one exchange of a generic proxy with its server. Outgoing
// (a client call, a query-interface): the request sends its telegram with
// its own request id, is registered in the proxy's pending-request registry
// while the client's thread waits, and is woken by the reply. Incoming (a
// telegram from the server): the request runs the server's call on a local
// object and sends the reply, answers a query-interface, or releases a work
// object.
//
// Kinds: 7 an outgoing call, 5 an outgoing call with an interface argument
// or a query; for received telegrams the telegram's kind bits (4 reply, 8
// and 0x10 call, 1 release, 2 query-interface; 0x20 marks a one-way call
// that gets no reply).
//
// Ownership: reference counted; holds one reference on its work object and
// its frame, one internal reference on the proxy and one use of the shared
// thread pool, all dropped by Detach, DropOwnerReferences (the first three)
// or the destructor.
// Threads: Start hands Run to a pool thread, SendNow sends on the calling
// thread; Run's steps hold the request's lock; the waiting thread touches
// only the completion state.
#pragma once

#include <mutex>
#include <string>

#include "proxystub/core/generic_thread_pool.h"
#include "proxystub/core/ps_request.h"

namespace zyl::ferrox {

class CGenericProxy;
class CProxyWorkBase;
class CFunctionData;

inline constexpr uint32_t kRequestCallWithInterface = 5;
inline constexpr uint32_t kRequestCall = 7;

class CProxyRequest : public CPSRequest {
 public:
  // For a received telegram.
  CProxyRequest(CProxyWorkBase* work, CGenericProxy* proxy);
  // For an outgoing telegram; `raw`: the telegram is complete and only its
  // request id is written.
  CProxyRequest(CProxyWorkBase* work, std::string telegram, CGenericProxy* proxy, bool raw,
                CFunctionData* frame);

  void Detach() override;
  // Runs the request on a pool thread. E_UNEXPECTED when it was cancelled
  // (kind 3 excepted); the pool's error when no job could be started.
  HRESULT Start(uint32_t kind);
  // An outgoing call or query sent on the calling thread (its caller then
  // waits for the reply); as Start otherwise.
  HRESULT SendNow(uint32_t kind);
  void SetKind(uint32_t kind) { kind_ = kind; }
  // Keeps a copy of a received telegram; binds the work object to the
  // sender's object id (not for raw requests); takes the result.
  void SetReceived(const void* data, size_t length, uint32_t kind);
  bool GetReceived(const uint8_t** data, size_t* length);
  // The error result when set, else the frame's result, else E_FAIL.
  HRESULT GetResult();
  // The request's work by its kind.
  void Run();
  // Sends the outgoing telegram; false (and the waiter woken with
  // 0x800706BA) when it cannot be sent.
  bool MethodCallToStub();
  void ExecuteIncomingCall();
  HRESULT AnswerQueryInterface();
  // Gives back the references on the frame, the work object and the proxy:
  // called by the caller of an outgoing request once it has read the reply,
  // so that whichever thread drops the request's last reference (the
  // layer's thread that delivered the reply, when the caller was quicker)
  // runs no code of them.
  void DropOwnerReferences();
  bool HoldsOwnerReferences();

 protected:
  ~CProxyRequest() override;

 private:
  static void RunJob(void* self);
  void SendReply(std::string* telegram);

  std::mutex mu_;
  SharedPoolUse pool_;
  CGenericProxy* proxy_ = nullptr;
  CFunctionData* frame_ = nullptr;
  CProxyWorkBase* work_ = nullptr;
  std::string received_;
  bool has_received_ = false;
  std::string outgoing_;
  uint32_t kind_ = 0;
  bool raw_ = false;
};

}  // namespace zyl::ferrox
