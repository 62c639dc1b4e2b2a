// IpcDoorbell: one shared word per group of local channels received by one
// process, on which the receive pool's thread of that group sleeps in place
// of the new-data events ("N") of all the group's channels.
//
// The receiving process creates a small named mapping per group (its name
// holds a random 32-bit id, created only where no object of that name lives)
// holding an IpcBellControl. Each channel of the group publishes, in its
// ring's control area, a reference (id << 32 | bit): its bit in the group's
// pending bitmap. A sender that publishes blocks and sets the channel's "N"
// then rings the bell: it sets the channel's bit (atomic OR), bumps the word
// and, when the group's thread announced that it sleeps, wakes it
// (FUTEX_WAKE). The group's thread reads the word, takes the pending bits
// (exchange), looks at the channels named by them, and sleeps only while the
// word still holds the value read before it took the bits; it announces the
// sleep before that last look. All are sequentially consistent, so either the
// sleeper sees the bump or the ringer sees the announcement: no wake-up is
// lost.
//
// Both ends are processes of one computer and one installation; the layout
// is read by no other computer and no stored file. Everything in the mapping
// and the reference itself are written by another process and untrusted: a
// reference whose bit lies outside the bitmap is refused by the sender (with
// a trace) and never used as an index; bits that name no channel of the
// group are refused by the group's thread (ipc_receive_pool.cpp). A process
// that dies leaves nothing locked (all fields are lock-free atomics).
//
// Threads: any thread may ring; one thread at a time takes the bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/base/types.h"

inline constexpr uint32_t kIpcBellBits = 128;
inline constexpr uint32_t kIpcBellWords = kIpcBellBits / 64;

struct IpcBellControl {
  std::atomic<uint32_t> word;                    // bumped by every ring
  std::atomic<uint32_t> sleeping;                // 1 while the group's thread sleeps on `word`
  std::atomic<uint64_t> pending[kIpcBellWords];  // bit i: pending[i / 64] bit i % 64
};
inline constexpr uint32_t kIpcBellSize = 64;
static_assert(sizeof(IpcBellControl) <= kIpcBellSize, "control fits its mapping");

// Sets `bit` in `control` and wakes its sleeper (bit < kIpcBellBits).
void IpcRingBell(IpcBellControl* control, uint32_t bit);

// The receiving side's bell of one group: owns its mapping.
class IpcDoorbell {
 public:
  // A new bell, or null (with a trace) when none could be created.
  static std::unique_ptr<IpcDoorbell> Create();
  ~IpcDoorbell();
  IpcDoorbell(const IpcDoorbell&) = delete;
  IpcDoorbell& operator=(const IpcDoorbell&) = delete;

  uint64_t Reference(uint32_t bit) const { return (static_cast<uint64_t>(id_) << 32) | bit; }
  IpcBellControl* control() const { return control_; }
  void Ring(uint32_t bit) { IpcRingBell(control_, bit); }
  // Takes the pending bits (out[kIpcBellWords]); true when any was set.
  bool Take(uint64_t* out);

 private:
  IpcDoorbell() = default;
  uint32_t id_ = 0;
  HANDLE mapping_ = nullptr;
  IpcBellControl* control_ = nullptr;
};

// The sending side: rings the bell a channel's reference names, keeping the
// bell's view mapped while the reference stays the same. Not thread-safe
// (one per sender).
class IpcBellRinger {
 public:
  IpcBellRinger() = default;
  ~IpcBellRinger();
  IpcBellRinger(const IpcBellRinger&) = delete;
  IpcBellRinger& operator=(const IpcBellRinger&) = delete;
  // 0: no bell (nothing to do). False when the reference was refused (bit
  // out of range, or no bell of that id): traced once per reference.
  bool Ring(uint64_t reference);
  void Reset();
  // Rings refused so far (diagnosis and tests).
  uint32_t refusals() const { return refusals_; }

 private:
  struct View;
  uint64_t reference_ = 0;
  bool refused_ = false;
  uint32_t refusals_ = 0;
  std::shared_ptr<View> view_;
};

// The name of the bell of `id` ("Global\ZYLBELL%08X"); the buffer holds at
// least 32 characters.
HRESULT BuildBellName(WCHAR* buffer, uint32_t buffer_chars, uint32_t id);
