// The apartments of this process and the delivery of calls into them.
//
// An Apartment is shared (std::shared_ptr) by the threads in it, by the
// objects exported from it and by the proxies that call into it; `alive`
// turns false when it ends (its STA thread's last CoUninitialize, or the
// MTA's last thread leaving), after which nothing is delivered into it.
//
// RunInApartment runs a function in a given apartment and returns its
// HRESULT: at once when the caller is already in it; otherwise posted to the
// STA's thread (PostThreadCallback) or handed to an MTA worker thread, while
// the caller waits (an STA caller pumps the platform's callbacks meanwhile,
// so calls back into it are delivered). RPC_E_DISCONNECTED when the
// apartment has ended or its thread is gone before the call ran.
//
// Threads: all functions may be called on any thread. The apartment list
// and the MTA pointer are guarded by one mutex, never held while a call
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/types.h"

namespace zyl::platform::com {

class ExportedObject;

enum class ApartmentKind { kSta, kMta };

class Apartment {
 public:
  Apartment(ApartmentKind kind, DWORD thread_id, bool main_sta);

  std::uint64_t id() const { return id_; }
  ApartmentKind kind() const { return kind_; }
  bool is_sta() const { return kind_ == ApartmentKind::kSta; }
  DWORD thread_id() const { return thread_id_; }  // STA: its thread
  bool main_sta() const { return main_sta_; }
  bool alive() const { return alive_.load(std::memory_order_acquire); }

  // Objects exported from this apartment; disconnected when it ends.
  void AddExport(const std::shared_ptr<ExportedObject>& object);
  // Marks the apartment ended and disconnects its exports; runs on the
  // apartment's own thread (STA) or the last thread leaving (MTA).
  void End();

 private:
  const std::uint64_t id_;
  const ApartmentKind kind_;
  const DWORD thread_id_;
  const bool main_sta_;
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::vector<std::weak_ptr<ExportedObject>> exports_;
};

// The apartment the calling thread is in: its own STA, the MTA (also
// implicitly for threads that never initialised while an MTA exists, and for
// the MTA's worker threads), or null.
std::shared_ptr<Apartment> CurrentApartment();
// The MTA, creating a host MTA that lives as long as the process when none
// exists (for objects that must live there though no thread entered it).
std::shared_ptr<Apartment> EnsureMta();
// A single-threaded apartment on a thread of the run time's own that pumps
// until the process ends: home of apartment-threaded objects asked for from
// the MTA, and of single-threaded ones when no main STA exists.
std::shared_ptr<Apartment> HostSta();
// The main STA (the first STA of the process) while it lives, else null.
std::shared_ptr<Apartment> MainSta();

HRESULT RunInApartment(const std::shared_ptr<Apartment>& target,
                       const std::function<HRESULT()>& fn);

// Dispatches the platform callbacks waiting in the calling thread's queue
// (COM calls into its STA). A WM_QUIT met on the way is remembered and
// posted again by the caller's outermost wait.
void PumpComCalls();

}  // namespace zyl::platform::com
