// CShMemBase: the duplex channel between one client process and one listener
// process of the machine instance. Two named mappings (one per direction)
// each hold a ring of 64 KB slots (shm_ring.h), one record per slot, so the
// sender writes the parts of a large message one after the other while the
// receiver takes them; two named events per direction wake a side that has
// said it sleeps. A sender thread writes queued messages into the outgoing
// ring, a receiver thread reads the incoming one, answers the connection
// handshake, reassembles split messages and reports connections,
// disconnections and data to the derived class (OnConnected, OnDisconnected,
// OnData).
//
// Ownership: the derived provider object owns the channel; the channel owns
// its threads, views, handles, queued messages and reassembly buffer.
//
// Threads: OnConnected, OnData and OnDisconnected for a disconnect message
// run on the receiver thread; OnDisconnected for a peer whose process ended
// or that stopped taking messages runs on the sender thread. Open, connect,
// send and close come from the callers' threads; a send writes its message
// into the ring itself when nothing is queued before it and the ring has
// room, else the sender thread writes it (or the records that found none).
// state_lock_ guards the connection state and the peer handle; the queue has
// its own lock; send_lock_ makes one thread at a time the ring's writer (it
// is taken before the queue's lock; no callback runs under it);
// closer_lock_ guards the thread of a close called from a callback (a leaf).
//
// Hand-offs: a control record (connect, answer, disconnect) is copied and
// its slot released before it is acted on, so that a reader that dies while
// it acts leaves it to nobody. OnData runs on the receiver thread that took
// the record; a whole message is handed over as a copy of its slot's bytes (the mapping
// is the peer's to write), the slot released when the callback has
// returned; a split one from the reassembly buffer. A side that expects the
// other to act within moments (the next part of a message, the record it
// was woken for) looks again for up to kBriefWait before it sleeps, yielding
// the processor between looks after the first few microseconds so that a
// peer on the same processor can act. A writer that finds the ring full
// sleeps at once and is woken when the reader has freed half of it, so that
// a stream of large messages costs one wake-up per half ring, not one per
// slot; a send from the caller's thread waits so for up to kDirectWaitMs
// before it leaves the rest of its message to the sender thread (which
// copies it). Slots are written with plain copies: the reader takes them
// from the shared caches soon after.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/types.h"
#include "common/base/checked_mutex.h"
#include "common/base/work_queue.h"
#include "transport/shm/shm_ring.h"

namespace gorlin {

// A message queued for the sender thread: one record or the parts of one.
class QueuedMessage;
// The records of one data message.
struct DataRecords;

// The buffers of queued messages that the sender thread has written, kept
// for the next messages up to kKeptBytes in all, so that a stream of large
// messages does not map fresh pages for each copy. Guarded by the owner.
class SpareBuffers {
 public:
  static constexpr size_t kKeptBytes = 4u * 1024 * 1024;
  // Buffers below this size come from the allocator as they are.
  static constexpr size_t kSmallest = 64u * 1024;

  struct Buffer {
    static Buffer New(size_t size) { return Buffer{std::unique_ptr<BYTE[]>(new BYTE[size]), size}; }
    BYTE* get() const { return bytes.get(); }
    std::unique_ptr<BYTE[]> bytes;
    size_t capacity = 0;
  };

  // A kept buffer of at least `size` bytes, or an empty one.
  Buffer Take(size_t size) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->capacity < size) continue;
      Buffer found = std::move(*it);
      kept_.erase(it);
      kept_bytes_ -= found.capacity;
      return found;
    }
    return Buffer{};
  }
  void Give(Buffer buffer) {
    if (buffer.capacity < kSmallest || kept_bytes_ + buffer.capacity > kKeptBytes) return;
    kept_bytes_ += buffer.capacity;
    kept_.push_back(std::move(buffer));
  }
  void Clear() {
    kept_.clear();
    kept_bytes_ = 0;
  }

 private:
  std::vector<Buffer> kept_;
  size_t kept_bytes_ = 0;
};

// The buffer a split message is reassembled in and handed to the callback
// from; receiver thread only. A callback copies what it keeps, and the
// allocator usually puts that copy right behind this buffer; a copy whose
// stores run a few bytes ahead of its loads modulo 4 KiB is slowed about
// fifteenfold on some processors. So the bytes start half a page (modulo
// 4 KiB) before the place where the next allocation is expected, and never
// where the copies out of the ring's slots would meet that either.
class ReassemblyBuffer {
 public:
  // Room for `size` bytes, kept from before when large enough; false when
  // the memory cannot be had (the buffer is then empty).
  bool Reserve(DWORD size);
  void Reset() {
    storage_.reset();
    bytes_ = nullptr;
    capacity_ = 0;
  }
  BYTE* get() const { return bytes_; }
  DWORD capacity() const { return capacity_; }

 private:
  std::unique_ptr<BYTE[]> storage_;
  BYTE* bytes_ = nullptr;  // inside storage_
  DWORD capacity_ = 0;
};

// Record types in the first word of a slot.
enum ShmMessageType : DWORD {
  SHM_CONNECT = 1,
  SHM_CONNECT_ANSWER = 2,
  SHM_DISCONNECT = 3,
  SHM_DATA = 5,
  SHM_DATA_PART = 6,
};

#pragma pack(push, 1)
struct ShmDataPartHeader {
  DWORD type;
  GUID MessageGuid;
  DWORD MessageLength;
  DWORD PartLength;
  DWORD PartIndex;
  DWORD PartCount;
  DWORD PartOffset;
};
#pragma pack(pop)
static_assert(sizeof(ShmDataPartHeader) == 40, "part header is 40 bytes");

// The largest record: one slot of the ring.
inline constexpr DWORD kRecordSize = kSlotSize;
inline constexpr DWORD kPartCapacity = kRecordSize - sizeof(ShmDataPartHeader);  // 65496
inline constexpr DWORD kDataCapacity = kRecordSize - 8;                          // 65528
// Largest whole message a receiver reassembles; larger announcements are
// refused instead of allocated.
inline constexpr DWORD kMaxMessageLength = 256u * 1024 * 1024;
inline constexpr DWORD kDefaultWaitMs = 30000;
// The channel's two waits are settings under HKLM
// "SOFTWARE\Wow6432Node\HALVORN\ZYL\PAL" (REG_DWORD, ms):
//   "SharedMemoryConnectTimeout"  how long a handshake waits for the
//                                 listener's answer; read at every connect
//   "SharedMemorySendTimeout"     how long the sender waits for the peer to
//                                 free a slot of a full ring; read at every
//                                 open
// A value that is missing, not a REG_DWORD, 0 or above kMaxWaitMs keeps
// kDefaultWaitMs.
inline constexpr DWORD kMaxWaitMs = 3600000;
inline constexpr const WCHAR* kSettingsKey = u"SOFTWARE\\Wow6432Node\\HALVORN\\ZYL\\PAL";
inline constexpr const WCHAR* kConnectTimeoutValue = u"SharedMemoryConnectTimeout";
inline constexpr const WCHAR* kSendTimeoutValue = u"SharedMemorySendTimeout";
DWORD ReadWaitSetting(const WCHAR* value_name);

// Object names of the machine instance.
extern const WCHAR* const kMemClientToListener;
extern const WCHAR* const kMemListenerToClient;

class CShMemBase {
  // Feeds records to the receiver's message handling from memory.
  friend class CChannelRecordHarness;

 public:
  CShMemBase();
  virtual ~CShMemBase();
  CShMemBase(const CShMemBase&) = delete;
  CShMemBase& operator=(const CShMemBase&) = delete;

  HRESULT OpenAsListener();
  HRESULT OpenAsClient();
  // 1 with the connection number on success, 0 on failure (not open, not the
  // client side, connected already, called on a channel thread, or no answer
  // within the wait time).
  int ConnectToListener(DWORD* connection);
  void SendDisconnect();
  // E_FAIL unless open and connected; the data are copied.
  HRESULT Send(const void* data, DWORD length);
  // From a callback on one of the channel's own threads, which cannot wait
  // for itself to end, the close is handed to a thread of its own and is
  // complete once the callback has returned; a later open or close waits
  // for it.
  void Close();

  bool IsOpen() const { return open_.load(); }
  bool IsConnected() const { return connected_.load(); }
  DWORD ConnectionNumber() const { return connection_.load(); }

 protected:
  virtual void OnConnected(DWORD connection) { (void)connection; }
  virtual void OnDisconnected(DWORD connection) { (void)connection; }
  virtual void OnData(const void* data, DWORD length, DWORD connection) {
    (void)data;
    (void)length;
    (void)connection;
  }
  // Tells the connected client that the listener goes away and waits (up to
  // the wait time) until the message is written; listener side only.
  void NotifyListenerStop();

 private:
  HRESULT Open(bool listener);
  // Whether the calling thread is the receiver or the sender thread.
  bool OnChannelThread() const;
  void CloseNow();
  // Waits for a close handed to the closing thread (not on a channel
  // thread); false when called on a channel thread while one is pending.
  bool AwaitHandedClose();
  HRESULT CreateObjects();
  void CloseObjects();
  void SendThread();
  void ReceiveThread();
  // One record of the incoming ring, read where it lies; every length in it
  // is checked before use (the peer may change the bytes meanwhile).
  void ProcessMessage(const BYTE* record);
  // Empties the incoming ring of records left for an earlier peer (or by a
  // dead writer) and wakes a writer that waits for room.
  void RecoverIncoming();
  enum class WriteResult { kWritten, kStop, kEnded };
  // Writes record `index` of a queued message into the outgoing ring,
  // waiting (up to the wait time) for a slot while the ring is full.
  WriteResult WriteRecord(const QueuedMessage& message, DWORD index);
  // Writes the records of a message from the sending thread itself, as many
  // as the ring has room for, when nothing is queued or being written (no
  // hand-off to the sender thread); the number written. Under send_lock_.
  DWORD WriteDirectly(const DataRecords& records) ZYL_REQUIRES(send_lock_);
  // Fills a slot that NextFree gave (write_slot), publishes it and wakes the
  // peer's receiver if it sleeps (before the copy too when it is long); the
  // ring's writer only.
  template <typename WriteSlot>
  static void PublishRecord(CShmRing& ring, HANDLE peer_available, bool wake_before_copy,
                            WriteSlot write_slot);
  // The sender thread's next message; it is busy writing until it comes
  // back for the next (or finds none).
  // Hands the message written last back first (its buffer is kept).
  std::unique_ptr<QueuedMessage> TakeQueued(std::unique_ptr<QueuedMessage> done);
  // Whether the other side sleeps (its waiting word was set); clears it.
  static bool TakeWaitingWord(std::atomic<uint32_t>& word);
  void QueueControl(DWORD type);
  // Whether every queued message has been written (none queued, none in
  // the sender thread's hands).
  bool QueueWritten();
  void FreeQueue();
  // The connection ended on the sender thread (peer process gone, or a
  // message it did not take in time): report once and reset.
  void EndConnection(const char* reason);
  bool PeerAcceptable(DWORD pid);
  void DropReassembly();
  // Hands a replaced peer handle to the sender thread, which closes it when
  // it no longer waits on it.
  void RetirePeer(HANDLE process);
  void CloseRetired();
  DWORD CurrentPeerPid();

  std::atomic<bool> open_{false};
  std::atomic<bool> connected_{false};
  bool listener_side_ = false;
  std::atomic<DWORD> connection_{0};
  // The wait for the peer to free a slot of a full ring (and for the
  // listener's stop message to go out), read at every open.
  std::atomic<DWORD> wait_ms_{kDefaultWaitMs};

  HANDLE map_client_to_listener_ = nullptr;
  HANDLE map_listener_to_client_ = nullptr;
  BYTE* read_view_ = nullptr;
  BYTE* write_view_ = nullptr;

  std::thread receiver_;
  std::thread sender_;
  // The thread of a close called on a channel thread, and the flag that
  // tells the receiver thread to take no further record; closer_lock_
  // guards closer_.
  CCheckedMutex closer_lock_;
  std::thread closer_ ZYL_GUARDED_BY(closer_lock_);
  std::atomic<bool> closing_{false};
  // The ids of the receiver and sender threads while they run (a join
  // changes the thread objects, which other threads must not read then).
  std::atomic<std::thread::id> receiver_id_{};
  std::atomic<std::thread::id> sender_id_{};
  HANDLE receiver_stop_ = nullptr;
  HANDLE sender_stop_ = nullptr;
  HANDLE connect_answer_ = nullptr;
  // Set by the sender thread when the peer went away: the receiver thread
  // resets the incoming direction.
  HANDLE receiver_reset_ = nullptr;
  // Set by the sender thread each time the queue has been written out.
  HANDLE queue_drained_ = nullptr;

  // Per direction: "available" wakes a receiver that has said it sleeps on
  // an empty ring, "processed" a sender that has said it waits on a full
  // one. Both are auto-reset.
  HANDLE data4listener_available_ = nullptr;
  HANDLE data4listener_processed_ = nullptr;
  HANDLE data4client_available_ = nullptr;
  HANDLE data4client_processed_ = nullptr;

  CWorkQueue<QueuedMessage> send_queue_;
  // Held by a send while it writes directly and queues the rest, by the
  // sender thread while it takes a message from the queue (never while it
  // writes or waits), and by the unmapping of the views: so one thread at a
  // time writes the outgoing ring, in the order of the sends.
  CCheckedMutex send_lock_;
  // The sender thread writes a message it has taken.
  bool sender_busy_ ZYL_GUARDED_BY(send_lock_) = false;
  SpareBuffers spare_buffers_ ZYL_GUARDED_BY(send_lock_);
  // One split message is reassembled at a time (the sender writes the parts
  // of a message one after the other); receiver thread only.
  GUID part_guid_{};
  // Kept between messages up to kKeptReassemblySize bytes, so that a stream
  // of large messages does not map fresh pages for each.
  static constexpr DWORD kKeptReassemblySize = 4u * 1024 * 1024;
  ReassemblyBuffer part_buffer_;
  // A whole message's bytes for its callback: the slot they came in lies in
  // a mapping the peer process can write, and the callback parses what it
  // is given. Receiver thread only; kept between messages.
  ReassemblyBuffer data_copy_;
  DWORD part_length_ = 0;
  DWORD part_next_index_ = 0;
  DWORD part_count_ = 0;
  DWORD part_received_ = 0;
  bool part_active_ = false;

  CCheckedMutex state_lock_;
  HANDLE peer_process_ ZYL_GUARDED_BY(state_lock_) = nullptr;
  DWORD peer_pid_ ZYL_GUARDED_BY(state_lock_) = 0;
  std::vector<HANDLE> retired_ ZYL_GUARDED_BY(state_lock_);
  // Raised when a handshake waits for its answer; an answer that arrives
  // when none waits is refused with a disconnect.
  bool awaiting_answer_ ZYL_GUARDED_BY(state_lock_) = false;
  // Set (sender thread) when a wait for the peer's processed event has just
  // failed; wakes the sender's wait list through sender_wake_.
  HANDLE sender_wake_ = nullptr;
};

}  // namespace gorlin
