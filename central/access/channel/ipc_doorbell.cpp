/*
 * Wakes a thread, in this or another process, through a shared mapping that holds pending bits and
 * a futex word. The owner creates the bell under a random id and collects the set bits with Take.
 * A sender's IpcBellRinger splits a 64-bit reference into bell id and bit, maps that bell and sets
 * the bit; ringers of one process share one view per bell through BellViews. The bit is set before
 * the word changes and the sleeper is woken, so the woken owner finds it in Take.
 */
#include "central/access/channel/ipc_doorbell.h"

#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "central/access/channel/ipc_channel_objects.h"
#include "common/base/global_file_mapping.h"
#include "common/brevant_sec_attributes.h"
#include "common/trace_helper.h"
#include "platform/base/errors.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/file_mapping.h"

namespace {

constexpr DWORD kTraceLevel = 0x80080000u;
constexpr int kCreateAttempts = 16;

// Maps the control of the bell mapping `mapping`; null when the mapping is
// smaller than a bell.
IpcBellControl* MapControl(HANDLE mapping) {
  return static_cast<IpcBellControl*>(
      MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kIpcBellSize));
}

}  // namespace

// Create and BellViews both name a bell through this function, so the two sides agree on the
// format. The name takes 22 characters and a terminating zero; a smaller buffer gives E_FAIL and
// is left unwritten.
HRESULT BuildBellName(WCHAR* buffer, uint32_t buffer_chars, uint32_t id) {
  char text[32];
  const int n = std::snprintf(text, sizeof text, "Global\\ZYLBELL%08X", id);
  if (!buffer || n < 0 || static_cast<uint32_t>(n) + 1 > buffer_chars) return E_FAIL;
  for (int i = 0; i <= n; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  return S_OK;
}

// `bit` is not checked here and must be below kIpcBellBits, as Ring ensures. Bit 70, for example,
// is bit 6 of pending[1]. Rings of the same bit before the next Take merge into one.
void IpcRingBell(IpcBellControl* control, uint32_t bit) {
  control->pending[bit / 64].fetch_or(uint64_t{1} << (bit % 64), std::memory_order_seq_cst);
  // Changed before `sleeping` is read: a thread that has set `sleeping` and then waits on the
  // word's old value is turned back by the futex, so a ring in between is not lost. With nobody
  // asleep the system call is saved.
  control->word.fetch_add(1, std::memory_order_seq_cst);
  if (control->sleeping.load(std::memory_order_seq_cst) != 0) {
    // Shared futex: the sleeper may live in another process.
    syscall(SYS_futex, &control->word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

std::unique_ptr<IpcDoorbell> IpcDoorbell::Create() {
  const std::shared_ptr<zyl::CBrevantSecAttributes> security = IpcChannelSecurity();
  if (FAILED(security->GetHResult())) {
    zyl::QvDTraceHelper::logError(kTraceLevel, u"IpcDoorbell::Create - no security, hr:0x%x",
                                  static_cast<unsigned>(security->GetHResult()));
    return nullptr;
  }
  std::unique_ptr<IpcDoorbell> bell(new IpcDoorbell);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    uint32_t id = 0;
    // Id 0 is skipped because Ring refuses a reference with that id. A failed draw uses up one
    // attempt.
    if (getrandom(&id, sizeof id, 0) != sizeof id || id == 0) continue;
    WCHAR name[32];
    if (FAILED(BuildBellName(name, 32, id))) break;
    HANDLE mapping = CreateGlobalFileMapping(INVALID_HANDLE_VALUE, *security, PAGE_READWRITE, 0,
                                             kIpcBellSize, name);
    if (!mapping) break;
    // Creating a mapping under a name in use succeeds and opens the existing object; only the last
    // error tells the two cases apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      // Another group's bell (or someone's object) lives under this name.
      CloseHandle(mapping);
      continue;
    }
    IpcBellControl* control = MapControl(mapping);
    if (!control) {
      CloseHandle(mapping);
      break;
    }
    bell->id_ = id;
    bell->mapping_ = mapping;
    bell->control_ = control;
    return bell;
  }
  zyl::QvDTraceHelper::logError(kTraceLevel, u"IpcDoorbell::Create - no bell, error:%u",
                                GetLastError());
  return nullptr;
}

IpcDoorbell::~IpcDoorbell() {
  if (control_) UnmapViewOfFile(control_);
  if (mapping_) CloseHandle(mapping_);
}

// The exchange reads and clears a word in one step, so a bit rung meanwhile is either returned now
// or left for the next Take. `out` must hold kIpcBellWords words.
bool IpcDoorbell::Take(uint64_t* out) {
  bool any = false;
  for (uint32_t i = 0; i < kIpcBellWords; ++i) {
    // Read first: most wake-ups concern one word only, and an exchange of a
    // clear word would still take its cache line.
    out[i] = control_->pending[i].load(std::memory_order_relaxed) != 0
                 ? control_->pending[i].exchange(0, std::memory_order_seq_cst)
                 : 0;
    any = any || out[i] != 0;
  }
  return any;
}

// One process's view of a bell of another (or its own) process, shared by
// its senders.
struct IpcBellRinger::View {
  uint32_t id = 0;
  HANDLE mapping = nullptr;
  IpcBellControl* control = nullptr;
  // Also cleans up a half-built view when Get gives up after a failed open or map.
  ~View() {
    if (control) UnmapViewOfFile(control);
    if (mapping) CloseHandle(mapping);
  }
};

namespace {

// The views of this process by bell id, kept while a sender uses them.
class BellViews {
 public:
  static BellViews& Instance() {
    static BellViews* views = new BellViews;  // lives as long as the process
    return *views;
  }
  template <class View>
  std::shared_ptr<View> Get(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown id gets an empty entry here, which stays behind if the open fails, until a later
    // sweep removes it.
    auto& weak = views_[id];
    std::shared_ptr<void> known = weak.lock();
    if (known) return std::static_pointer_cast<View>(known);
    // Views of ended senders are forgotten now and then.
    if (views_.size() > 64) {
      for (auto it = views_.begin(); it != views_.end();) {
        it = it->second.expired() && it->first != id ? views_.erase(it) : std::next(it);
      }
    }
    WCHAR name[32];
    if (FAILED(BuildBellName(name, 32, id))) return nullptr;
    auto view = std::make_shared<View>();
    view->id = id;
    view->mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!view->mapping) return nullptr;
    view->control = MapControl(view->mapping);
    if (!view->control) return nullptr;
    // Stored as a weak pointer, so the view is unmapped when its last ringer lets go of it.
    views_[id] = view;
    return view;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::weak_ptr<void>> views_;
};

}  // namespace

IpcBellRinger::~IpcBellRinger() = default;

// With reference_ back at 0, the next nonzero reference is resolved again, even one refused
// before.
void IpcBellRinger::Reset() {
  view_.reset();
  reference_ = 0;
  refused_ = false;
  refusals_ = 0;
}

// Reference 0 means that there is no bell to ring and counts as success. 0x0000001200000005 stands
// for bit 5 of bell 0x12.
bool IpcBellRinger::Ring(uint64_t reference) {
  if (reference == 0) return true;
  // The outcome for a reference is remembered, a refusal included: repeating a refused one only
  // raises the count, without another lookup or log entry.
  if (reference != reference_) {
    reference_ = reference;
    refused_ = false;
    const uint32_t id = static_cast<uint32_t>(reference >> 32);
    const uint32_t bit = static_cast<uint32_t>(reference);
    if (id == 0 || bit >= kIpcBellBits) {
      refused_ = true;
      zyl::QvDTraceHelper::logWarning(
          kTraceLevel, u"IpcBellRinger - bell reference %08x:%08x refused (bit out of range)", id,
          bit);
    } else if (!view_ || view_->id != id) {
      view_ = BellViews::Instance().Get<View>(id);
      if (!view_) {
        refused_ = true;
        zyl::QvDTraceHelper::logWarning(
            kTraceLevel, u"IpcBellRinger - bell %08x not found, error:%u", id, GetLastError());
      }
    }
  }
  if (refused_) {
    ++refusals_;
    return false;
  }
  IpcRingBell(view_->control, static_cast<uint32_t>(reference_));
  return true;
}
