// One message to one client on its way through the client's listen call.
//
// Owners: reference-counted; the sender, the listen thread and the client's
// ClientAliveProc each hold a reference while they handle the job. The last
// release frees the message (the host's buffer through its free function
// when one was given, or the converted older-form copy) and closes the done event, exactly once.
// Threads: any; `pending` and `result` are atomic.
#pragma once

#include <atomic>
#include <vector>

#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "transport/common/pal_kit.h"
#include "transport/rpc/pal_rpc_interface.h"

namespace varrow {

class CSendJob {
 public:
  CSendJob(void* message, DWORD length, PalFreeFunction free_fn)
      : done(CreateEventW(nullptr, TRUE, FALSE, nullptr)), message_(message), free_(free_fn) {
    stream.Length = length;
    stream.Data = static_cast<BYTE*>(message);
  }
  // Switches the job to the older form: the stream is the converted copy and
  // the host's message is released at once.
  void UseOldForm(const palrpc::RpcOldHeader& h, std::vector<BYTE> converted) {
    header = h;
    header_pointer = &header;
    converted_ = std::move(converted);
    stream.Length = static_cast<ULONG>(converted_.size());
    stream.Data = converted_.data();
    ReleaseMessage();
  }
  void AddRef() { references_.fetch_add(1); }
  void Release() {
    if (references_.fetch_sub(1) == 1) delete this;
  }

  std::atomic<DWORD> pending{1};
  const ULONG mode = 1;
  palrpc::RpcOldHeader header{};
  palrpc::RpcOldHeader* header_pointer = nullptr;
  palrpc::RpcByteStream stream{};
  const HANDLE done;  // manual reset
  std::atomic<HRESULT> result{E_FAIL};

 private:
  ~CSendJob() {
    ReleaseMessage();
    CloseHandle(done);
  }
  void ReleaseMessage() {
    zyl::pal::ReleaseSendBuffer(message_, free_);
    message_ = nullptr;
  }
  void* message_;
  PalFreeFunction free_;
  std::vector<BYTE> converted_;
  std::atomic<LONG> references_{1};
};

}  // namespace varrow
