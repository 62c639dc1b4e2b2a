// CIOCPBase: the completion-port engine of the TCP provider, one object per
// role (the listener or the client, both derived from it). It owns a
// completion port served by IO worker threads, the listening socket and its
// thread (listening role), a watchdog thread, a settings thread that lives as
// long as the object, the connections (ClientContext) with their map and
// pool, the package-buffer pool and the ban list; it frames, sends, reads,
// reassembles and dispatches packages.
//
// Threads: callers of the roles enter through Connect, SendData and
// DisconnectClient; completions run on the IO workers; the watchdog closes
// silent peers; the settings thread and the ping server's adapter callback
// restart the engine. ShutDown waits for the engine's threads within the
// "ShutdownTimeout" setting; a thread that does not end in time, or the
// calling thread itself when a caller's callback stops the engine, is left
// running and the engine's memory is then never freed (WorkersAbandoned).
//
// Ownership: the roles are reference counted (CListener, CClient); contexts
// and package buffers belong to the engine and are pooled; the completion
// port, sockets, events and threads are closed by ShutDown and the destructor.
//
// Locks, in the order they nest: engine lock (Startup/ShutDown), a
// connection's m_Lock (connect and disconnect notifications, so callers'
// callbacks run under it), the roles' record locks, the connection's
// m_SendLock and m_IoLock, then the buffer pool lock. The
// context-map lock is held only to look a connection up (taking a reference)
// or to change the map, never while calling out or pinging; the free-list
// and ban-list locks are leaves. Received data are dispatched without locks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/base/ubx_critical_section.h"
#include "common/security/bcrypt_api.h"
#include "common/security/psk_setting.h"
#include "platform/base/types.h"
#include "platform/net/winsock.h"
#include "transport/tcp/client_context.h"
#include "transport/tcp/engine_settings.h"
#include "transport/tcp/iocp_buffer.h"
#include "transport/tcp/security/psk_session_keys.h"

class CIOCPBase {
  // Drives one connection's receive chain from bytes in memory.
  friend class CReceiveChainHarness;

 public:
  CIOCPBase();
  virtual ~CIOCPBase();
  CIOCPBase(const CIOCPBase&) = delete;
  CIOCPBase& operator=(const CIOCPBase&) = delete;

  // The roles are reference counted (count 1 at construction); the last
  // Release deletes the role, unless a shutdown abandoned IO workers.
  void AddRef();
  void Release();

  // Notifications for the roles; the base does nothing.
  virtual void NotifyNewConnection(ClientContext* context);
  virtual void PrepareContextSecurity(ClientContext* context);
  virtual void NotifyDisconnectedClient(ClientContext* context);
  virtual void NotifyHandshakeCompleted(ClientContext* context, HRESULT result);
  // `data` is valid only during the call.
  virtual HRESULT NotifyReceivedData(const BYTE* data, DWORD length, DWORD connection_id);
  virtual void NotifyReceivedPackage(CIOCPBuffer* buffer, ClientContext* context);
  virtual void ResetContextSecurity(ClientContext* context);
  virtual void NotifyWriteCompleted(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer);

  // Security hooks (iocp_base_security.cpp): the handshake of a secured
  // connection (certificate security, or the switch to the pre-shared key)
  // and the sealing and opening of its payloads.
  virtual bool StartClientHandshake(ClientContext* context);
  virtual void OnHandshakePackage(CIOCPBuffer* buffer, ClientContext* context);
  // Opens a sealed payload where it stands: on success *plain points at the
  // data inside `payload` (*plain_length bytes). With `into` (room bytes) a
  // pre-shared-key payload is opened straight there instead (*plain ==
  // into); other modes are opened in place and copied. False when it cannot
  // be opened or its counter is not the next one expected (the connection is
  // then dropped; nothing unauthenticated is left readable).
  virtual bool OpenSealedPayload(ClientContext* context, DWORD mode, BYTE* payload, DWORD length,
                                 BYTE* into, DWORD room, const BYTE** plain, DWORD* plain_length);
  // Opens a pre-shared-key chunk received in two places where its data
  // stand (ConnectionSeal::OpenPskSplit); false, with the connection dropped
  // as above, when it cannot be opened or is out of sequence.
  bool OpenSealedChunk(ClientContext* context, const BYTE* head, BYTE* data, DWORD length);
  // Seals a payload for the connection's mode straight into out[0 .. room);
  // *sealed_length receives its length. False when it cannot.
  virtual bool SealPayload(ClientContext* context, const BYTE* data, DWORD length, BYTE* out,
                           DWORD room, DWORD* sealed_length);

  // Starts the engine in its role (port 0 for the connecting role; a
  // listener given port 0 takes an ephemeral one); a running engine keeps
  // the parameters it was started with.
  bool StartEngine(bool listening, DWORD port, DWORD max_connections, DWORD io_workers,
                   DWORD max_buffers, DWORD max_contexts, bool send_ordering, bool read_ordering,
                   DWORD pending_reads);
  bool Startup(bool listening);
  void ShutDown();
  DWORD IsStarted() const { return m_bStarted; }
  // True when a shutdown had to leave IO workers running (one was stuck or
  // was the calling thread): the engine's memory must then never be freed.
  bool WorkersAbandoned() const { return m_WorkersAbandoned; }

  // Opens an outgoing connection (the call blocks while TCP connects, at most
  // the "ConnectTimeout" setting). `registered` runs once the connection id is
  // known and before anything can be received on it. `target` is the name the
  // caller asked to connect to: the server's certificate must name it.
  bool Connect(DWORD address, DWORD port, DWORD* connection_id,
               const std::function<void(DWORD)>& registered,
               const std::u16string& target = std::u16string());
  void DisconnectClient(DWORD connection_id);
  // Connects `s` to `peer`, waiting at most `timeout_ms`; 0 or a WSA code
  // (WSAETIMEDOUT when the time ran out).
  static int ConnectWithin(SOCKET s, const sockaddr_in& peer, DWORD timeout_ms);
  void DisconnectAll();
  HRESULT SendData(DWORD connection_id, const BYTE* data, DWORD length);

  // Computer name from the peer's version package (empty before it arrived).
  std::u16string PeerName(DWORD connection_id);
  bool IsInBanList(DWORD address);
  void AddToBanList(ClientContext* context);

  // Adapter reports of the ping server (registered by the constructor).
  static HRESULT AdapterCallback(void* registration, DWORD state, const WCHAR* description,
                                 const WCHAR* adapter_id, const WCHAR* address, ULONG64 context);

  static DWORD IPv4FromText(const std::string& text);

  DWORD LocalAdapterAddress() const { return m_LocalAddress; }
  const std::u16string& ComputerName() const { return m_ComputerName; }
  const std::u16string& AdapterName() const { return m_AdapterName; }
  DWORD ListeningPort() const { return m_Port; }
  DWORD SecuritySwitch() const { return m_SecuritySwitch; }
  const grendam::EngineSettings& Settings() const { return m_Settings; }

  // Start-requested and listening flags, set by the listener role.
  std::atomic<bool> m_bStartRequested{false};
  std::atomic<bool> m_bListening{false};

 protected:
  bool IsListeningRole() const { return m_ListenSocket != INVALID_SOCKET; }
  // Closes a connection once: graceful false resets it.
  void Disconnect(ClientContext* context, bool graceful);
  bool AsyncSend(ClientContext* context, CIOCPBuffer* buffer);
  CIOCPBuffer* AllocateBuffer(DWORD kind);
  // Storage for a batch of packages with room for `capacity` bytes, empty;
  // taken from the engine's spare batch storage where it can be.
  BatchBytes AllocateBatch(size_t capacity);
  // Frees the spare batch storage when no batch took any since the last
  // call (the watchdog's pass), so an idle engine holds none.
  void TrimBatchPool();
  bool ReleaseBuffer(CIOCPBuffer* buffer);
  bool ReadSecuritySettings(bool* changed);
  bool SendVersion(ClientContext* context);
  // The keys of the pre-shared key held now (null when none); they feed the
  // prefix check word and seal the packages of connections made from now on.
  std::shared_ptr<const zyl::tcp::PskSessionKeys> Key();

 private:
  // Start-up and threads.
  bool SetupListner();
  bool SetupIOWorkers();
  bool CreateCompletionPort();
  bool StopIOWorkers();
  static DWORD ListnerThreadProc(LPVOID engine);
  // Pause of the listener after an accept failed for want of descriptors.
  static constexpr DWORD kAcceptBackOffMs = 50;
  static DWORD IOWorkerThreadProc(LPVOID engine);
  static DWORD WatchdogThreadProc(LPVOID engine);
  static DWORD SettingsChangedThreadProc(LPVOID engine);
  static int AcceptCondition(LPWSABUF caller_id, LPWSABUF caller_data, LPQOS sqos,
                                      LPQOS gqos, LPWSABUF callee_id, LPWSABUF callee_data,
                                      GROUP* group, DWORD_PTR engine);
  void QueryAlive();
  bool IsEngineThread() const;

  // Contexts.
  ClientContext* AllocateContext();
  bool AddContext(ClientContext* context);
  // An accepted connection that has not proven itself yet: secured, its
  // security handshake is not complete; else, nothing has arrived on it.
  bool IsPending(const ClientContext* context) const;
  // Whether one more pending connection from `address` may come in: not
  // when the address holds its share already. At the bound in all the
  // oldest pending connection makes way: *evict is its id (0: none need
  // go), closed by the caller once the lock is released, so that callers
  // from many addresses cannot keep out a newcomer. m_ContextMapLock held.
  bool RoomForPendingLocked(DWORD address, DWORD* evict) const;
  ClientContext* AssociateWithContext(SOCKET socket, const std::function<void(DWORD)>& registered);
  ClientContext* GetContext(DWORD id);
  // Looks a connection up under the map lock and takes a reference on it
  // (given back with ReleaseContext), so that the context stays while it is
  // used without the lock; null when the id is unknown.
  ClientContext* AcquireContext(DWORD id);
  void IncreasePendingIO(ClientContext* context);
  DWORD DecreasePendingIO(ClientContext* context);
  bool ReleaseContext(ClientContext* context);
  void RecycleContext(ClientContext* context);
  void ReleaseContextBuffers(ClientContext* context);
  void FreeContext();
  void FreeBuffers();

  // Completion I/O.
  void ProcessIOMessage(CIOCPBuffer* buffer, ClientContext* context, DWORD bytes);
  void OnInitialize(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer);
  // Runs the connection's receive chain: issues a receive and, while the
  // socket has bytes at once, processes them on this thread and issues the
  // next; returns when a receive stays pending or the chain ended.
  bool AsyncRead(ClientContext* context, CIOCPBuffer* buffer);
  enum class ReadStart { kPending, kDone, kEnded };
  // Issues one receive into `buffer`; kDone with *bytes when it completed at
  // once (no completion packet follows), kEnded when the chain ended (buffer
  // and reference given back).
  ReadStart StartRead(ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes);
  ReadStart MakeOrderdRead(ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes);
  void OnReadCompleted(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer);
  // Processes a finished receive; false when the chain ended with it.
  bool ProcessRead(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer);
  CIOCPBuffer* GetNextReadBuffer(ClientContext* context, CIOCPBuffer* buffer);
  // Sends the buffer (or parks it until its turn) and every parked buffer
  // whose turn follows. `caller_thread`: called by a sender, not by an IO
  // worker; a failure is then handed to a worker, so that the disconnect
  // notification does not run under the sender's locks.
  void OnWrite(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer, bool caller_thread = false);
  // Gives back the queued-send account of a buffer that leaves the send path.
  void SettleQueuedSend(ClientContext* context, CIOCPBuffer* buffer);
  void DropParkedSends(ClientContext* context);
  CIOCPBuffer* GetNextSendBuffer(ClientContext* context, CIOCPBuffer* buffer);
  void OnWriteCompleted(ClientContext* context, DWORD bytes, CIOCPBuffer* buffer);
  void OnPostedPackage(ClientContext* context, CIOCPBuffer* buffer);

  // Send path.
  HRESULT SendDataByContext(ClientContext* context, const BYTE* data, DWORD length);
  // Writes one package into out[0 .. room): prefix and header, then the
  // payload, sealed straight into place for the connection's mode; *written
  // receives its length. False (traced) when the payload cannot be sealed or
  // the package would not fit a package buffer or `room`.
  bool WritePackage(ClientContext* context, const grendam::Keys* key,
                    const grendam::PartialHeader* partial, const BYTE* data, DWORD length,
                    BYTE* out, DWORD room, DWORD* written);
  // The most a package of `length` payload bytes can take on the wire in
  // the connection's mode.
  static DWORD PackageRoom(DWORD mode, DWORD length);
  // The header fields that all chunks of one message share, with a fresh
  // message id.
  static grendam::PartialHeader ChunkedMessageHeader(DWORD mode, DWORD length,
                                                     const grendam::ChunkPlan& plan);
  // Sends the packages of an unsealed message from the caller's buffer
  // itself, their prefixes and headers gathered around it, when nothing of
  // the connection waits to go out and the socket takes at least part of
  // them at once; what it does not take is copied into the send queue.
  // False when nothing was sent (the caller then sends the usual way);
  // true with *result the send's result otherwise. m_SendLock held.
  bool SendPlainDirect(ClientContext* context, const grendam::Keys* key, const BYTE* data,
                       DWORD length, const grendam::ChunkPlan& plan, HRESULT* result);
  // The same for one package written (and sealed) in `buffer`: false when
  // nothing was sent (the buffer is still the caller's); true with *result
  // otherwise, the buffer released or its unsent rest queued. m_SendLock held.
  bool SendPackageDirect(ClientContext* context, CIOCPBuffer* buffer, HRESULT* result);
  // Hands parts[0 .. count) to the connection's socket at once, when nothing
  // of the connection waits to go out; *socket the socket, *sent what it
  // took. False when nothing went out. m_SendLock held.
  bool SendAtOnce(ClientContext* context, WSABUF* parts, DWORD count, SOCKET* socket, DWORD* sent);

  // Stream reassembly and dispatch.
  void ProcessPackage(ClientContext* context, CIOCPBuffer* buffer);
  bool MoveBytes(CIOCPBuffer* from, CIOCPBuffer* to, DWORD n);
  // Moves the first n bytes of `from` into a new buffer (SplitBuffer), or
  // the bytes after the first n (SplitTail, which keeps the first n in
  // `from`); null when no buffer is left.
  CIOCPBuffer* SplitBuffer(CIOCPBuffer* from, DWORD n);
  CIOCPBuffer* SplitTail(CIOCPBuffer* from, DWORD n);
  void OnVersionPackage(CIOCPBuffer* buffer, ClientContext* context);
  void OnDataPackage(CIOCPBuffer* buffer, ClientContext* context);
  void OnPartialPackage(CIOCPBuffer* buffer, ClientContext* context);
  // Chunk checks: why a chunk does not fit the connection's messages (null
  // when it fits), and why its unsealed `length` does not fit its message.
  const char* ChunkMismatch(ClientContext* context, const grendam::PartialHeader& header);
  static const char* ChunkLengthMismatch(const grendam::PartialHeader& header, DWORD length);
  // The message of a chunk that fits, created for its chunk 0.
  PartialMessage& OpenChunkMessage(ClientContext* context, const grendam::PartialHeader& header);
  void DropPartialMessage(ClientContext* context, const grendam::PartialHeader& header,
                          const char* why);
  // The chunk's `length` bytes are in the message's storage at its offset:
  // counts them and delivers the message after its last chunk.
  void AcceptChunk(ClientContext* context, const grendam::PartialHeader& header, DWORD length);

  // Direct receive (iocp_base_direct.cpp): the payloads of a chunked
  // message, unsealed or sealed with the pre-shared key, are received
  // straight into the message's storage (sealed ones are opened there).
  // Takes over `buffer` (an unfinished package at its start) when its
  // package suits; false leaves it to the caller.
  bool StartDirectReceive(ClientContext* context, CIOCPBuffer* buffer);
  // The transfer descriptors of the next receive while a direct receive is
  // active; returns their number.
  DWORD PrepareDirectRead(ClientContext* context, CIOCPBuffer* buffer);
  // Accounts a finished direct receive of `bytes`: payload bytes in place,
  // headers checked, chunks accepted. Bytes that did not arrive as expected
  // are appended to `stream` (buffers to parse the usual way, before
  // `buffer`); `buffer` keeps the bytes that followed the expected ones.
  void FinishDirectRead(ClientContext* context, CIOCPBuffer* buffer, DWORD bytes,
                        std::vector<CIOCPBuffer*>* stream);
  // Issues the socket receive for `buffer`: direct or into its data area.
  // Virtual for the fuzz harness, which stands in for the socket.
  virtual int IssueReceive(SOCKET s, ClientContext* context, CIOCPBuffer* buffer, DWORD* bytes);
  // Draws a connection's nonce of the pre-shared-key agreement from the
  // random-number generator. Virtual for the fuzz harness, whose recorded
  // streams need known nonces.
  virtual bool DrawNonce(BYTE* out, DWORD length);

  // Traces a sealed payload that was refused (`hr`, `how` the mode's name)
  // and drops its connection.
  void RefuseSealed(ClientContext* context, HRESULT hr, const char* how);

  // Handshake (iocp_base_security.cpp).
  bool SendHandshake(ClientContext* context, DWORD type, DWORD code, const BYTE* token,
                     DWORD length);
  bool SendSealedHandshake(ClientContext* context, DWORD code, const BYTE* token, DWORD length);
  void OnCertificateHandshake(CIOCPBuffer* buffer, ClientContext* context);
  void OnCredentialHandshake(CIOCPBuffer* buffer, ClientContext* context);
  // The listening side switches to the pre-shared key: asked by the peer
  // (`request`, the package of code 4 with the peer's nonce) or offering it
  // (null: no usable certificate).
  void SwitchToKeyAsListener(ClientContext* context, CIOCPBuffer* request);
  // The connecting side takes the listener's switch (code 5 with its nonce).
  void SwitchToKeyAsConnecting(ClientContext* context, CIOCPBuffer* offer);
  // Sends the own nonce of the key agreement with `code` (drawn first).
  // These sends are false only when nothing could be drawn or sealed: a
  // package that cannot be queued is lost with its closing connection.
  bool SendKeyNonce(ClientContext* context, DWORD code);
  // With both nonces: the connection's session keys into its seal; the
  // connecting side then sends its confirmation.
  bool BindSessionKeys(ClientContext* context);
  bool SendKeyConfirmation(ClientContext* context);
  void CompleteHandshake(ClientContext* context);
  // Reports the failed handshake and closes: abortively by id, or gracefully.
  void FailHandshake(ClientContext* context, HRESULT result, bool graceful);

  // Engine state.
  volatile LONG m_References = 1;
  // Flags read by other threads without a lock.
  std::atomic<DWORD> m_bStarted{0};
  std::atomic<DWORD> m_bShuttingDown{0};
  std::atomic<DWORD> m_bAccepting{0};
  DWORD m_Port = 0;
  DWORD m_MaxConnections = 0;
  DWORD m_IOWorkers = 0;
  DWORD m_MaxBuffers = 1000;
  DWORD m_MaxContexts = 50;
  bool m_SendOrdering = false;
  bool m_ReadOrdering = false;
  DWORD m_PendingReads = 1;
  int m_WsaStartup = -1;
  std::atomic<bool> m_WorkersAbandoned{false};
  grendam::EngineSettings m_Settings;

  HANDLE m_CompletionPort = nullptr;
  SOCKET m_ListenSocket = INVALID_SOCKET;
  WSAEVENT m_AcceptEvent = WSA_INVALID_EVENT;
  HANDLE m_ListenerThread = nullptr;
  std::vector<HANDLE> m_IOWorkerThreads;
  std::vector<DWORD> m_IOWorkerIds;
  HANDLE m_WatchdogThread = nullptr;
  DWORD m_WatchdogThreadId = 0;
  HANDLE m_WatchdogStop = nullptr;
  HANDLE m_SettingsThread = nullptr;
  HANDLE m_SettingsStop = nullptr;
  CUbxCriticalSection m_EngineLock;

  std::atomic<DWORD> m_SecuritySwitch{1};
  // The engine's cryptography object (AES-GCM), shared by its connections.
  std::unique_ptr<zyl::tcp::CBCryptApi> m_Crypt;
  CUbxCriticalSection m_KeyLock;
  zyl::tcp::SecretBytes m_PSK;
  std::shared_ptr<const zyl::tcp::PskSessionKeys> m_Keys;
  std::u16string m_AdapterName;
  bool m_AdapterNameHeld = false;
  std::atomic<DWORD> m_LocalAddress{0};
  std::u16string m_ComputerName;
  DWORD m_OSVersion = 0;
  void* m_AdapterRegistration = nullptr;

  // Connections.
  CUbxCriticalSection m_ContextMapLock;
  std::unordered_map<DWORD, ClientContext*> m_ContextMap;
  DWORD m_ActiveConnections = 0;
  CUbxCriticalSection m_FreeContextLock;
  std::list<ClientContext*> m_FreeContexts;
  // Every context that exists, pooled or not (free-list lock): closed
  // contexts whose operations never completed are still freed at shutdown.
  std::unordered_set<ClientContext*> m_AllContexts;

  // Buffers: the pool, the buffers handed out from it and the spare batch
  // storage, all under the buffer pool lock.
  CUbxCriticalSection m_BufferPoolLock;
  std::vector<CIOCPBuffer*> m_BufferPool;
  CIOCPBufferList m_BuffersInUse;
  // Storage of completed batch sends kept for the next ones (buffer pool
  // lock), so that a stream of large messages does not allocate and fault
  // in fresh memory for each; bounded in bytes (32 MiB) and freed by the
  // watchdog after a pass in which no batch was sent.
  std::vector<BatchBytes> m_BatchPool;
  size_t m_BatchPoolBytes = 0;
  bool m_BatchPoolUsed = false;

  // Ban list, newest first.
  CUbxCriticalSection m_BanLock;
  std::list<DWORD> m_BanList;
};
