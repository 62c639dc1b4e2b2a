/*
 * Relays messages between one remote client and the application process, over a sending and a
 * receiving local channel that OnConnect opens. Towards the application, OnData unpacks a telegram
 * and passes its words to SendToApplication, which serialises all sends on send_lock_. In the
 * other direction ManageIncomingData writes a telegram header into the received buffer and queues
 * it on the physical connection, falling back to AnswerApplicationError for a failed synchronous
 * call. Two events steer both paths: connected_ must be set before anything is queued to the
 * client, and abort_ ends sends towards the application.
 */
#include "central/server/client_stub.h"

#include <cstring>

#include "central/access/channel/qve_ipc_receive.h"
#include "central/access/channel/qve_ipc_send.h"
#include "central/access/channel/qve_message.h"
#include "central/access/channel/qve_telegram.h"
#include "central/info/ketterly.h"
#include "central/server/physical_connection.h"
#include "central/server/server_stub.h"
#include "central/server/harbek_trace.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/base/unknown.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/oleaut/bstr.h"


namespace {

// Both halves are initialised with the same process and stub numbers; only this direction value
// tells their channels apart.
constexpr uint32_t kToApplication = 0;
constexpr uint32_t kFromApplication = 1;

// Polls with a zero timeout, so it never blocks. A null event counts as not set.
bool IsSet(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

CClientStub::CClientStub(uint16_t client_stub_id, CServerStub* server, IUnknown* data_notify,
                         uint32_t client_side_id, uint16_t connect_id,
                         COnePhysPALConnection* connection, const WCHAR* connect_name)
    : id_(client_stub_id),
      connect_id_(connect_id),
      client_side_id_(client_side_id),
      connection_(connection),
      server_(server) {
  const uint16_t server_id = server ? server->GetServerStubID() : 0xFFFF;
  HarbekTrace(kTraceInfo, 2, u"<QVE> start c'tor CClientStub (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, server, this);
  if (connection_) connection_->AddRef();
  if (server_) server_->AddRef();
  SetDataNotify(data_notify);
  if (connect_name) connect_name_ = connect_name;
  // Both events are manual-reset and start unset, so polling them with IsSet does not consume the
  // signal and every later check still sees it.
  abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  connected_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (connection_) {
    peer_name_ = connection_->PeerName();
    protocol_name_ = connection_->ProtocolName();
  }
  // The client is recorded only when the server stub yields its GUID. in_information_ remembers
  // this, so that the state update and the removal are made only for an entry that was added.
  if (server_ && SUCCEEDED(server_->GetUuidAsGuid(&service_))) {
    KetterlyS_ClientAdd(peer_name_.c_str(), &service_, protocol_name_.c_str());
    in_information_ = true;
  }
  HarbekTrace(kTraceInfo, 2, u"<QVE> end c'tor CClientStub (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, server, this);
}

CClientStub::~CClientStub() {
  const uint16_t server_id = server_ ? server_->GetServerStubID() : 0xFFFF;
  HarbekTrace(kTraceInfo, 2, u"<QVE> start d'tor CClientStub (HarbekID=0x%04X:%04X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, server_, this);
  // A send towards an application that no longer reads ends here.
  if (abort_) SetEvent(abort_);
  // The receiving half goes first because its callback uses sender_, connection_ and server_,
  // which are torn down further below.
  if (receiver_ != nullptr) {
    receiver_->Terminate();
    delete receiver_;
  }
  {
    // A send in progress holds this lock until it returns. Setting abort_ beforehand lets that
    // send end; otherwise the destructor could wait here for as long as the application does not
    // read.
    std::lock_guard<std::mutex> lock(send_lock_);
    if (sender_ != nullptr) {
      sender_->Terminate();
      delete sender_;
      sender_ = nullptr;
    }
  }
  if (abort_) CloseHandle(abort_);
  if (connected_) CloseHandle(connected_);
  if (in_information_) KetterlyS_ClientRemove(peer_name_.c_str(), &service_);
  SetDataNotify(nullptr);
  if (connection_) connection_->Release();
  HarbekTrace(kTraceInfo, 2, u"<QVE> end d'tor CClientStub (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, server_, this);
  if (server_) server_->Release();
}

ULONG CClientStub::AddRef() { return ++refs_; }

// The count starts at 0, so a new object needs an AddRef before it is passed to code that pairs
// AddRef with Release; such a pair on a fresh object would delete it.
ULONG CClientStub::Release() {
  const ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

// The new object is referenced before the old one is released, so setting the same pointer again
// cannot destroy it. The release happens outside the lock because it may run the object's own
// cleanup code. Null just drops the current object.
void CClientStub::SetDataNotify(IUnknown* data_notify) {
  if (data_notify) data_notify->AddRef();
  IUnknown* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(notify_lock_);
    old = data_notify_;
    data_notify_ = data_notify;
  }
  if (old) old->Release();
}

// The caller receives its own reference and must release it; the result is null when the stub has
// no connection.
COnePhysPALConnection* CClientStub::GetConnectionRef() {
  if (connection_) connection_->AddRef();
  return connection_;
}

bool CClientStub::IsConnected() const { return IsSet(connected_); }

// Tells the receiving half how many bytes to keep free in front of each message, which
// ManageIncomingData then fills with the telegram header.
uint16_t CClientStub::PrefixSize(void*) { return sizeof(QvETelegramHeader); }

// A repeated call reuses the existing halves, terminating each before it is initialised again. The
// sending half is opened first, so that an error answer from the receive thread finds a sender.
HRESULT CClientStub::OnConnect(uint16_t connect_number) {
  const uint16_t server_id = server_ ? server_->GetServerStubID() : 0xFFFF;
  HarbekTrace(kTraceInfo, 24, u"<QVE> CClientStub: OnConnect (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, server_, this);
  const uint32_t pid = server_ ? server_->GetApplicationPID() : 0xFFFFFFFFu;
  {
    std::lock_guard<std::mutex> lock(send_lock_);
    if (sender_ == nullptr) {
      sender_ = new CQvEIPCSend;
    } else {
      sender_->Terminate();
    }
    // A sending half that did not open refuses every later message.
    sender_->Initialize(pid, server_id, id_, connect_number, kToApplication);
  }
  if (receiver_ == nullptr) {
    receiver_ = new CQvEIPCReceive;
  } else {
    receiver_->Terminate();
  }
  const HRESULT hr = receiver_->Initialize(&CClientStub::ManageIncomingData, &CClientStub::PrefixSize,
                                           this, pid, server_id, id_, connect_number,
                                           kFromApplication);
  if (hr == S_OK) SetEvent(connected_);
  if (in_information_)
    KetterlyS_SetClientConnectState(peer_name_.c_str(), &service_, hr == S_OK ? 2 : 1);
  if (hr != S_OK)
    HarbekTrace(kTraceError, 1,
              u"<QVE> CClientStub: OnConnect failed (hr=0x%08X) (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
              static_cast<unsigned>(hr), server_id, id_, server_, this);
  // A positive result is taken as a Win32 code and turned into a failure, so callers can test with
  // FAILED: 5 becomes 0x80070005.
  return hr == S_OK ? S_OK : (FAILED(hr) ? hr : HRESULT_FROM_WIN32(static_cast<DWORD>(hr)));
}

// Both halves stay allocated; only the events change. With abort_ set, SendToApplication refuses
// further messages with E_FAIL.
HRESULT CClientStub::OnDisconnect() {
  ResetEvent(connected_);
  SetEvent(abort_);
  return S_OK;
}

HRESULT CClientStub::SendToApplication(uint32_t address_word, uint16_t low_word,
                                       uint16_t high_word, uint32_t kind_word, uint32_t flag_word,
                                       const uint8_t* data, uint32_t length, bool may_wait) {
  std::unique_lock<std::mutex> lock(send_lock_, std::defer_lock);
  if (may_wait) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return S_FALSE;
  }
  // Checked under the lock, since OnConnect and the destructor change sender_ there. It precedes
  // the room test so that a closed channel gives E_FAIL and not S_FALSE, which would invite
  // another attempt.
  if (sender_ == nullptr || IsSet(abort_)) return E_FAIL;
  // The room holds until this sender sends again: only its sends fill it.
  if (!may_wait && !sender_->HasRoomFor(length)) return S_FALSE;
  return sender_->Send(abort_, address_word, low_word, high_word, kind_word, flag_word, data,
                       length);
}

HRESULT CClientStub::OnData(uint16_t, ULONG64, DWORD pal_connect_id, const QvEMessage* message,
                            uint32_t, bool may_wait) {
  const uint16_t server_id = server_ ? server_->GetServerStubID() : 0xFFFF;
  if (message == nullptr) return E_FAIL;
  HarbekTrace(kTraceInfo, 24, u"<QVE> CClientStub: OnData (Harbek=0x%04X%04X, MSG-ID=0x%X) (pServerStub=%p) (pClientStub=%p)",
            server_id, id_, message->KindWord & 0xFFFF, server_, this);
  (void)pal_connect_id;
  // The upper half of KindWord carries the connect ID and the lower half the message ID:
  // 0x00070005 is message 5 for connection 7. A telegram for another connection is refused before
  // anything is sent.
  if ((message->KindWord >> 16) != connect_id_) return E_FAIL;
  const uint32_t address = static_cast<uint32_t>(message->DestHighID) << 16 | message->DestLowID;
  // SendWord is split into the two words that ManageIncomingData puts into AuxWord and SendID on
  // the way out: 0x00030009 gives low 9 and high 3.
  const auto low = static_cast<uint16_t>(message->SendWord & 0xFFFF);
  const auto high = static_cast<uint16_t>(message->SendWord >> 16);
  HRESULT hr;
  // Only a failed status without data takes this branch; a failed telegram that carries data is
  // delivered like any other.
  if (FAILED(static_cast<HRESULT>(message->Status)) && message->DataLength == 0) {
    // An undeliverable call of the application comes back as its status.
    const uint32_t status = message->Status;
    hr = SendToApplication(kApplicationAnswerAddress, low, high, message->KindWord, 0,
                           reinterpret_cast<const uint8_t*>(&status), sizeof(status), may_wait);
  } else {
    hr = SendToApplication(address, low, high, message->KindWord, message->CallerHeaderFlag,
                           message->Data, message->DataLength, may_wait);
  }
  // Without waiting, a failure is left for the queued attempt to report.
  if (FAILED(hr) && may_wait)
    HarbekTrace(kTraceError, 1,
              u"<QVE> CClientStub: OnData failed (hr=0x%08X) (Harbek=0x%04X%04X) (pServerStub=%p) (pClientStub=%p)",
              static_cast<unsigned>(hr), server_id, id_, server_, this);
  return hr;
}

// Echoes the call's own low, high and kind words, by which the application can match the answer to
// its call. It uses the waiting form of SendToApplication, so it may block the receive thread
// until there is room or abort_ is set.
void CClientStub::AnswerApplicationError(const IpcBlockHeader& call) {
  const uint32_t status = static_cast<uint32_t>(E_FAIL);
  SendToApplication(kApplicationAnswerAddress, call.LowWord, call.HighWord, call.KindWord, 0,
                    reinterpret_cast<const uint8_t*>(&status), sizeof(status));
}

HRESULT CClientStub::ManageIncomingData(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                        uint32_t length, uint32_t* owned) {
  auto* self = static_cast<CClientStub*>(context);
  if (self == nullptr || header == nullptr) return E_FAIL;
  const uint16_t server_id = self->server_ ? self->server_->GetServerStubID() : 0xFFFF;
  HRESULT hr = E_FAIL;
  // The length includes the reserved prefix, so a shorter buffer could not hold the header and is
  // refused. hr stays E_FAIL unless queueing succeeds.
  if (buffer != nullptr && length >= sizeof(QvETelegramHeader)) {
    QvETelegramHeader h{};
    h.VersionAndHeaderSize = QVE_TELEGRAM_VERSION_HEADER;
    h.DataOffset = sizeof(QvETelegramHeader);
    h.SendToID = self->client_side_id_;
    // Server stub number in the upper half, client stub number in the lower: 0x0012 and 0x0034
    // give 0x00120034.
    h.SenderID = static_cast<uint32_t>(server_id) << 16 | self->id_;
    h.Reserved = QVE_NO_ID;
    h.Status = header->StatusWord;
    h.SendID = header->HighWord;
    h.ConnectID = self->connect_id_;
    h.MsgID = static_cast<uint16_t>(header->KindWord & 0xFFFF);
    h.AuxWord = header->LowWord;
    h.Flags = QVE_FLAG_CONTAINERS | (header->FlagWord == 1 ? QVE_FLAG_CALLER_HEADER : 0);
    std::memcpy(buffer, &h, sizeof(h));
    // Once the connection accepts the buffer, *owned is cleared to tell the receiving half that
    // the buffer is no longer its own. On failure *owned stays untouched and the buffer remains
    // with the receiving half.
    if (self->IsConnected() && self->connection_ != nullptr &&
        SUCCEEDED(self->connection_->QueueSend(buffer, length))) {
      *owned = 0;
      hr = S_OK;
    }
  }
  if (FAILED(hr)) {
    HarbekTrace(kTraceInfo, 2, u"<QVE> CClientStub (ManageIncomingData) (Harbek=0x%04X%04X) SEND EVENT FAILED",
              server_id, self->id_);
    if ((header->KindWord & 0xFFFF) == QVE_RPC_SERVERSYNCHRON) self->AnswerApplicationError(*header);
  }
  return hr;
}

// Appends one line to the text and keeps what is already there. A null text is accepted and does
// nothing.
HRESULT CClientStub::WriteStatus(std::u16string* text) {
  if (text == nullptr) return S_OK;
  text->append(u" Computer: ");
  text->append(peer_name_);
  text->append(u" -> PAL: ");
  text->append(protocol_name_);
  text->append(u" -> connection: ");
  text->append(connect_name_);
  text->append(u"\r\n");
  return S_OK;
}
