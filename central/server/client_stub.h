// CClientStub: the server process's image of one remote logical client of
// an installed application server. It owns the pair of local channels to
// the application process for this client (a sending half towards the
// application, a receiving half from it), turns telegrams from the client
// into local-channel messages (OnData) and the application's messages into
// telegrams to the client (ManageIncomingData, written in place in front of
// the message and handed to the physical connection without copying), and
// records the client in the computer's communication information.
//
// A synchronous call of the application to its client (MsgID 5) that
// cannot be delivered is answered to the application at once with an error
// message: AddressWord 0xFFFFFFFF, the call's LowWord, HighWord and
// KindWord, FlagWord 0 and 4 bytes of data holding the status (E_FAIL).
//
// Ownership: reference counted (starts at 0): the server stub's table and
// whoever looked the stub up hold references. It holds one reference on its
// physical connection, its server stub and the application's per-client
// object. The sending half is used by the server stub's event thread and by
// the receive thread (error answers), serialised by the send lock; each send
// watches the abort event, which OnDisconnect and the destructor set, so no
// send outlives the client.
//
// Threads: OnConnect, OnDisconnect and OnData on the server stub's event
// thread; OnData without waiting also on a provider's receive thread;
// ManageIncomingData on the receiving half's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "central/access/channel/ipc_block.h"
#include "platform/base/guid.h"
#include "platform/base/types.h"

class CQvEIPCReceive;
class CQvEIPCSend;
class COnePhysPALConnection;
class CServerStub;
struct IUnknown;
struct QvEMessage;

class CClientStub {
 public:
  static constexpr uint32_t kApplicationAnswerAddress = 0xFFFFFFFFu;

  CClientStub(uint16_t client_stub_id, CServerStub* server, IUnknown* data_notify,
              uint32_t client_side_id, uint16_t connect_id, COnePhysPALConnection* connection,
              const WCHAR* connect_name);
  CClientStub(const CClientStub&) = delete;
  CClientStub& operator=(const CClientStub&) = delete;

  ULONG AddRef();
  ULONG Release();

  // Opens both local channels; the result is the receiving half's.
  HRESULT OnConnect(uint16_t connect_number);
  // No more messages of the application go to the client; a send towards
  // the application in progress ends.
  HRESULT OnDisconnect();
  // Delivers one telegram from the client to the application. Fails for a
  // foreign ConnectID and when the application cannot be reached; the caller
  // answers the client (the stub itself sends no answer). Without
  // `may_wait` nothing waits: S_FALSE, and nothing sent, when another send
  // holds the channel or the channel has no room for the message now.
  HRESULT OnData(uint16_t protocol_id, ULONG64 listen_handle, DWORD pal_connect_id,
                 const QvEMessage* message, uint32_t reply_to_id, bool may_wait = true);
  void SetDataNotify(IUnknown* data_notify);

  COnePhysPALConnection* GetConnectionRef();
  uint16_t ClientStubID() const { return id_; }
  uint16_t ConnectID() const { return connect_id_; }
  uint32_t ClientSideID() const { return client_side_id_; }
  const std::u16string& ConnectName() const { return connect_name_; }
  bool IsConnected() const;
  HRESULT WriteStatus(std::u16string* text);

  static uint16_t PrefixSize(void* context);
  static HRESULT ManageIncomingData(void* context, IpcBlockHeader* header, uint8_t* buffer,
                                    uint32_t length, uint32_t* owned);

 private:
  ~CClientStub();
  HRESULT SendToApplication(uint32_t address_word, uint16_t low_word, uint16_t high_word,
                            uint32_t kind_word, uint32_t flag_word, const uint8_t* data,
                            uint32_t length, bool may_wait = true);
  void AnswerApplicationError(const IpcBlockHeader& call);

  const uint16_t id_;
  const uint16_t connect_id_;
  const uint32_t client_side_id_;
  std::atomic<ULONG> refs_{0};
  COnePhysPALConnection* connection_;
  CServerStub* server_;
  std::mutex notify_lock_;
  IUnknown* data_notify_ = nullptr;
  HANDLE abort_ = nullptr;
  HANDLE connected_ = nullptr;
  std::mutex send_lock_;
  CQvEIPCSend* sender_ = nullptr;
  CQvEIPCReceive* receiver_ = nullptr;
  GUID service_{};
  bool in_information_ = false;
  std::u16string peer_name_;
  std::u16string protocol_name_;
  std::u16string connect_name_;
};
