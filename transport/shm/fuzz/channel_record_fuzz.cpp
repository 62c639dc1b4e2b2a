#include "transport/shm/fuzz/channel_record_fuzz.h"

#include <cstring>
#include <memory>
#include <vector>

#include "transport/shm/sh_mem_base.h"

namespace gorlin {

// A connected listener side whose incoming records lie in a buffer of this
// object; records are handled on the calling thread.
class CChannelRecordHarness : public CShMemBase {
 public:
  static constexpr DWORD kPeerPid = 4242;

  CChannelRecordHarness() : view_(new BYTE[kRecordSize]) {
    listener_side_ = true;
    connection_.store(1);
    connected_.store(true);
    CCheckedMutexLock guard(state_lock_);
    peer_pid_ = kPeerPid;
  }
  ~CChannelRecordHarness() override {
    DropReassembly();
    connected_.store(false);
  }

  // False when a property did not hold.
  bool Handle(const BYTE* record, size_t length) {
    std::memset(view_.get(), 0, kRecordSize);
    if (length != 0) std::memcpy(view_.get(), record, length);
    ProcessMessage(view_.get());
    return sound_;
  }

 protected:
  void OnData(const void* data, DWORD length, DWORD) override {
    if (length == 0 || length > kMaxMessageLength || data == nullptr) sound_ = false;
    // Whole messages of the split kind hold the length their parts announced.
    ShmDataPartHeader header;
    std::memcpy(&header, view_.get(), sizeof header);
    if (header.type == SHM_DATA_PART && header.MessageLength != length) sound_ = false;
    if (header.type == SHM_DATA && length > kDataCapacity) sound_ = false;
    // A whole message is handed over as a copy of its record's bytes, never
    // as the record itself (a mapping the peer can write).
    const BYTE* bytes = static_cast<const BYTE*>(data);
    if (header.type == SHM_DATA &&
        (bytes == view_.get() + 8 || length > kRecordSize - 8 ||
         std::memcmp(bytes, view_.get() + 8, length) != 0))
      sound_ = false;
  }

 private:
  std::unique_ptr<BYTE[]> view_;
  bool sound_ = true;
};

namespace fuzz {

bool ChannelRecordsInput(const uint8_t* data, size_t size) {
  CChannelRecordHarness channel;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (length > size - at) length = size - at;
    // A copy of exactly the record's length, so that a read past it shows.
    std::vector<BYTE> record(data + at, data + at + length);
    at += length;
    DWORD type = 0;
    if (record.size() >= 4) std::memcpy(&type, record.data(), 4);
    if (type == SHM_CONNECT || type == SHM_CONNECT_ANSWER) continue;
    if (!channel.Handle(record.data(), std::min<size_t>(record.size(), kRecordSize)))
      return false;
  }
  return true;
}

}  // namespace fuzz
}  // namespace gorlin
