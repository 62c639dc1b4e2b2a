/*
 * Received RPC records are copied on the library's callback threads, queued, and handed one at a
 * time to the derived class's handler on a single worker thread, which decodes telegram texts
 * first. Sending bypasses the queue: the calling thread encodes the message and passes it to the
 * server or client wrapper. The worker has to be started before callbacks can deliver, because
 * Queue refuses records until then. Teardown goes the other way round, cutting off the wrappers
 * before it joins the worker.
 */
#include "redundancy/control/rpc_handler_base.h"

#include <cstdarg>
#include <cstdio>

#include "common/base/diagnosis_base.h"
#include "redundancy/rpc/diagnosis_line.h"
#include "platform/base/errors.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/rpc/rpc_client_dll.h"
#include "redundancy/rpc/rpc_server_dll.h"

namespace zyl::redundancy {

// At most the first 15 UTF-16 units of the name are kept: a name of 20 units loses its last five,
// a shorter one stays whole. An empty name is accepted here and makes StartClient refuse.
CRPCHandlerBase::CRPCHandlerBase(const std::u16string& partner_name, IRPCHandlerOwner* owner)
    : owner_(owner), partner_name_(partner_name.substr(0, 15)) {}

CRPCHandlerBase::~CRPCHandlerBase() {
  // No delivery after this: the client goes, the service is removed.
  client_.reset();
  // Other holders of the shared pointer can keep the wrapper alive longer than this object, so the
  // callback, whose user pointer is `this`, is cleared explicitly.
  if (server_) {
    server_->Disconnect();
    server_->SetCallback(nullptr, nullptr);
  }
  Shutdown();
}

void CRPCHandlerBase::Trace(DWORD level, const char* format, ...) const {
  va_list args;
  va_start(args, format);
  VTraceDiagnosisLine(owner_ ? owner_->Diagnosis() : nullptr, level, format, args);
  va_end(args);
}

bool CRPCHandlerBase::Start() {
  if (thread_.joinable()) return true;
  quit_ = false;
  // Set before the thread exists, so that Queue accepts records even if the thread has not reached
  // its loop yet.
  running_ = true;
  thread_ = std::thread([this] { RPCThread(); });
  return true;
}

void CRPCHandlerBase::Shutdown() {
  if (!thread_.joinable()) return;
  {
    // The flag changes under the lock, so the worker cannot miss the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> hold(queue_lock_);
    quit_ = true;
    queue_wake_.notify_all();
  }
  // The handlers the thread runs are bounded (a send gives up after its
  // retries), and they use this object throughout: it is waited for to its
  // end rather than left running on freed fields.
  thread_.join();
}

void CRPCHandlerBase::RPCThread() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> hold(queue_lock_);
      queue_wake_.wait(hold, [this] { return quit_ || !queue_.empty(); });
      // quit_ wins over a non-empty queue: with three items waiting, none of them is taken once it
      // is set.
      if (quit_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    RPCMessage& message = *item.message;
    // The two version kinds keep their bytes undecoded; events without data skip this step too and
    // reach the handler with an empty text.
    if (message.has_data && message.kind != RPC_IS_RS_VERSION && message.kind != RPC_IS_MC_VERSION) {
      std::u16string text;
      const HRESULT hr = DecodeTelegram(message.bytes.data(), message.bytes.size(), &text);
      // kTelegramNoHeader is let through with whatever DecodeTelegram left in `text`. Another code
      // than S_OK drops just this message, and the loop goes on.
      if (hr != S_OK && hr != kTelegramNoHeader) {
        Trace(1, "CRPCHandlerBase::RPCThread - decoding error: hr 0x%x, kind %u from %u -> dropped",
              static_cast<unsigned>(hr), message.kind, message.id);
        continue;
      }
      message.text = std::move(text);
    }
    // An exception that leaves a std::thread function ends the process, so it is caught here and
    // the next item is still served.
    try {
      if (item.from_server)
        ServerHandler(message);
      else
        ClientHandler(message);
    } catch (...) {
      Trace(1, "CRPCHandlerBase::RPCThread - exception in the handler of kind %u", message.kind);
    }
  }
  running_ = false;
}

bool CRPCHandlerBase::Queue(bool from_server, std::unique_ptr<RPCMessage> message) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (!running_ || quit_) return false;
  queue_.push_back(Item{from_server, std::move(message)});
  queue_wake_.notify_all();
  return true;
}

namespace {

// The bytes are copied so that the queued message does not depend on the record's buffer once the
// callback has returned. A null pointer or a length of 0 gives has_data false, so such a record
// counts as an event without data.
std::unique_ptr<RPCMessage> Copy(DWORD id, const RPCDataRecord& record) {
  auto message = std::make_unique<RPCMessage>();
  message->id = id;
  message->kind = record.kind;
  message->has_data = record.data != nullptr && record.length != 0;
  if (message->has_data) message->bytes.assign(record.data, record.data + record.length);
  return message;
}

}  // namespace

BOOL CRPCHandlerBase::RPC_Server_Callback_Proc(DWORD id, const RPCDataRecord* record, void* user) {
  auto* self = static_cast<CRPCHandlerBase*>(user);
  if (!record) {
    self->Trace(1, "CRPCHandlerBase::RPC_Server_Callback_Proc - INVALID pointer pcds == 0 , return "
                   "FALSE");
    return FALSE;
  }
  if (!self->Queue(true, Copy(id, *record))) {
    self->Trace(1, "CRPCHandlerBase::RPC_Server_Callback_Proc - WM_RPC_SERVER PostMessage FAILED!");
    return FALSE;
  }
  return TRUE;
}

BOOL CRPCHandlerBase::RPC_Client_Callback_Proc(DWORD id, const RPCDataRecord* record, void* user) {
  auto* self = static_cast<CRPCHandlerBase*>(user);
  if (!record) return FALSE;
  if (!self->Queue(false, Copy(id, *record))) {
    self->Trace(1, "CRPCHandlerBase::RPC_Client_Callback_Proc - WM_RPC_CLIENT PostMessage FAILED!");
    return FALSE;
  }
  return TRUE;
}

std::shared_ptr<CRPCServerDLL> CRPCHandlerBase::CreateServer() {
  return std::make_shared<CRPCServerDLL>(1, 0, nullptr);
}

std::unique_ptr<CRPCClientDLL> CRPCHandlerBase::CreateClient() {
  return std::make_unique<CRPCClientDLL>(nullptr, 1, partner_name_.c_str(), 0, nullptr);
}

bool CRPCHandlerBase::StartServer() {
  // A wrapper whose Connect failed is kept, so a later call retries the connection on it instead
  // of creating another.
  if (server_) return server_->IsConnected() || server_->Connect();
  server_ = CreateServer();
  if (!server_) return false;
  server_->SetDiagnosis(owner_ ? owner_->Diagnosis() : nullptr);
  // Registered before Connect, so that the first record to arrive already finds its receiver.
  server_->SetCallback(&RPC_Server_Callback_Proc, this);
  if (!server_->Connect()) return false;
  Trace(64, "CRPCHandlerBase::StartServer - server connected OK, client services established");
  return true;
}

bool CRPCHandlerBase::StartClient() {
  // True means that the wrapper exists with its callback set; Connect is not called here.
  if (partner_name_.empty()) return false;
  if (client_) return true;
  client_ = CreateClient();
  if (!client_) return false;
  client_->SetDiagnosis(owner_ ? owner_->Diagnosis() : nullptr);
  client_->SetCallback(&RPC_Client_Callback_Proc, this);
  return true;
}

bool CRPCHandlerBase::SendEncoded(CRPCBaseClass* wrapper, const OutMessage& message, DWORD id,
                                  bool unicode) {
  std::vector<BYTE> bytes;
  if (!EncodeOutMessage(message, unicode, &bytes)) {
    Trace(1, "CRPCHandlerBase::Send - Encoding error, kind %u", message.kind);
    return false;
  }
  // The record only points into `bytes`, which lives until SendData has returned.
  RPCDataRecord record{message.kind, static_cast<DWORD>(bytes.size()), bytes.data()};
  return wrapper->SendData(&record, id, 1);
}

bool CRPCHandlerBase::Send2Client(const OutMessage& message, DWORD client, bool unicode) {
  if (!server_ || client == kNoRpcLink) return false;
  return SendEncoded(server_.get(), message, client, unicode);
}

bool CRPCHandlerBase::Send2Server(const OutMessage& message, bool unicode) {
  // Read once, so that the identifier checked is also the one sent to, even if another thread
  // changes it in between.
  const DWORD server = partner_server_id_.load();
  if (!client_ || server == kNoRpcLink) return false;
  return SendEncoded(client_.get(), message, server, unicode);
}

}  // namespace zyl::redundancy
