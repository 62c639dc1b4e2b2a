// CStubRequest: one request of the generic stub. Two kinds:
//  - from a telegram that a client sent (HandleTelegram runs it on the
//    layer's or a pool thread: hello, reply to one of the stub's own calls,
//    release, query, call);
//  - for a call from the server process towards an object of the client
//    (MethodCallToProxy sends it; the caller waits for the reply with
//    WaitForCompletition, which also ends when the client goes).
//
// Replies of failures are 76-byte telegrams (kind 4) with
// RPC_E_DISCONNECTED (no such object of this client),
// TYPE_E_LIBNOTREGISTERED (interface not described) or E_NOINTERFACE (the
// call frame cannot be prepared). A client reaches only the works made for
// it: an object id of another client's work is answered as unknown.
//
// Ownership: reference counted (starts at 1). Holds one use of its stub
// (StubRef), the client's connection event, a counted call frame and work
// for outgoing calls, and private copies of the telegram and the reply.
// Detach drops the stub, the frame and the work (the stub shuts down).
// Threads: any; the request's lock is held while it runs or sends.
#pragma once

#include <mutex>
#include <string>

#include "proxystub/stub/generic_stub.h"
#include "proxystub/core/ps_request.h"

namespace zyl::ferrox {

class CFunctionData;
class CStubWorkBase;

class CStubRequest : public CPSRequest {
 public:
  // From a received telegram (copied).
  CStubRequest(const StubRef& stub, uint16_t client, const void* telegram, size_t length);
  // For a call of `work` towards its client.
  CStubRequest(CStubWorkBase* work, CFunctionData* frame, const StubRef& stub);

  void Detach() override;
  // Sends the call (or, without a frame, the stored telegram with this
  // request's id) to the client. On failure the error is set and the
  // waiter woken; false.
  bool MethodCallToProxy();
  // Executes a received telegram.
  void HandleTelegram();
  // HandleTelegram, then leaves the stub's request list.
  void Run();
  // Runs the request on the shared pool (one reference for the job).
  HRESULT QueueInPool();
  // Run on the calling thread, in the multithreaded apartment.
  void RunInApartment();

  void StoreReply(const void* telegram, size_t length);
  // The stored reply; false when none, when the request failed, or when the
  // reply says the object is gone (RPC_E_DISCONNECTED becomes the error).
  bool TakeReply(std::string* reply);
  // The error when negative, else the frame's result, else E_FAIL.
  HRESULT GetError();

  // Whether the request still holds its stub, frame or work: its waiter
  // gives them back (Detach) once it has read the reply, so that a reply's
  // thread that drops the last reference runs no code of them.
  bool HoldsOwnerReferences();

  uint16_t client_id() const { return client_; }
  const std::string& telegram() const { return telegram_; }

 protected:
  ~CStubRequest() override;

 private:
  // A 76-byte reply to the received telegram (its header, kind 4).
  void ReplyHeader(HRESULT result, const GUID& object_id);
  void Reply(std::string* telegram);
  void HandleWithWork(CStubWorkBase* work, CGenericStub* stub);
  void AnswerQuery(CStubWorkBase* work, CGenericStub* stub, bool from_connector);
  HRESULT Send(const std::string& telegram);

  std::recursive_mutex lock_;
  StubRef stub_;
  uint16_t client_ = kAllClients;
  CFunctionData* frame_ = nullptr;  // one reference
  CStubWorkBase* work_ = nullptr;   // one reference
  std::string telegram_;
  std::string reply_;
  bool has_reply_ = false;
};

}  // namespace zyl::ferrox
