// CNotifyRequest: one subscription of a multiplexer to the state pairs of
// two redundant hosts. It registers a CRedundancyNotify at the redundancy
// state server, decides from every new pair which host the multiplexer
// should use (ChooseHost) and tells the multiplexer through its
// IQvRedundancyNotify.
//
// Two modes. Multithreaded: the sink lives in the registering thread's
// apartment and each pair is handled on the thread that brings it.
// Apartment: a worker thread (multithreaded apartment) hosts the sink and
// the registration; each pair is posted to the hidden "RedundancyNotifyWnd"
// window of the registering thread, so the multiplexer is called on that
// thread only, while it pumps.
//
// Waits for the first pair, for the worker to confirm a stop and for the
// sink to go are bounded by max("MaxSuppress", 2) x "SyncTimeout" of the
// redundancy state server's settings; running out is traced and fails the
// call (E_FAIL; a registration reports QVREDUNDANCYNOTIFY_FAULT).
//
// Ownership: counted (the count starts at 1 for the client's table); the
// window procedure's posts and the worker hold references of their own.
// Threads: any. `lock_` (recursive: a multiplexer may release from inside
// its notification) serialises handling pairs with stopping and releasing;
// it is never held while waiting for the worker or the sink to go.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/types.h"
#include "redundancy/thistow/gone_signal.h"
#include "redundancy/thistow/host_choice.h"
#include "redundancy/thistow/mossgrave_server.h"
#include "redundancy/thistow/notify_window.h"
#include "thistow.h"

namespace zyl::redundancy {

class CRedundancyNotify;

class CNotifyRequest final : public NotifyRecordTarget {
 public:
  // `bound` limits every wait of the request.
  explicit CNotifyRequest(std::chrono::milliseconds bound);

  void AddRef() override;
  void Release() override { Release(false); }
  // Drops one reference; with `stop_worker` the apartment mode's worker is
  // ended first. E_FAIL when the worker or the sink did not go in time.
  HRESULT Release(bool stop_worker);

  HRESULT Register(const std::string& context, IUnknown* sink, MossgraveSource* client,
                   const std::u16string& host1, const std::u16string& host2,
                   const std::u16string& preferred, QvMossgraveEnum* initial, LONG* id,
                   bool runtime, bool multithreaded);
  // No further pair reaches the multiplexer. E_FAIL when the worker did not
  // confirm in time.
  HRESULT Stop();

  // From the sink: the first pair (answers the registration) and the later
  // ones.
  void Answer(NotifyRecord record);
  void Deliver(NotifyRecord record);

  bool multithreaded() const { return multithreaded_; }
  bool runtime() const { return runtime_; }
  LONG id() const { return id_; }
  // The request's names in the order it asked for them (for the sink).
  const std::u16string& host1() const { return host1_; }
  const std::u16string& host2() const { return host2_; }

 private:
  class Multiplexer;
  ~CNotifyRequest() override;

  void OnRecord(const NotifyRecord& record, How how) override;
  // Handles a record under the lock while the request is alive.
  void Process(const NotifyRecord& record, const char* how);
  // What the host choice decides by for `record` (its names in UTF-8).
  HostChoiceInput ChoiceInput(const NotifyRecord& record) const;
  // The host choice; `notify` tells the multiplexer.
  QvMossgraveEnum Choose(const NotifyRecord& record, bool notify);
  QvMossgraveEnum Choose(const HostChoiceInput& in, bool notify);

  HRESULT RegisterMultithreaded(const MossgraveServer& server);
  HRESULT RegisterInApartment(const MossgraveServer& server);
  // The first pair did not come in time: the registration is given back.
  HRESULT GiveUpRegistration(const MossgraveServer& server);
  void HandleInitialRecord();

  static DWORD WorkerMain(LPVOID self);
  HRESULT RunWorker(IStream* stream);

  void Trace(const char* format, ...);

  const std::chrono::milliseconds bound_;
  std::atomic<ULONG> refs_{1};
  std::recursive_mutex lock_;
  HostChoiceState choice_;  // guarded by lock_
  LONG id_ = 0;
  std::string context_;
  std::u16string host1_, host2_, preferred_;
  std::string preferred_utf8_;  // preferred_ as the host choice compares it
  IQvRedundancyNotify* multiplexer_ = nullptr;  // one reference
  bool multithreaded_ = false;
  bool runtime_ = false;
  std::atomic<bool> active_{true};
  bool alive_ = true;  // guarded by lock_

  // Apartment mode.
  HWND window_ = nullptr;
  DWORD window_thread_ = 0;
  HANDLE worker_ = nullptr;
  DWORD worker_id_ = 0;
  HANDLE worker_exit_ = nullptr;
  HANDLE registered_ = nullptr;
  HRESULT worker_result_ = S_OK;
  HANDLE stop_ = nullptr;
  HANDLE done_ = nullptr;

  HANDLE initial_ = nullptr;
  std::mutex initial_lock_;  // guards initial_record_
  std::unique_ptr<NotifyRecord> initial_record_;

  // Multithreaded mode.
  CRedundancyNotify* sink_ = nullptr;  // one reference
  std::shared_ptr<GoneSignal> sink_gone_;
};

}  // namespace zyl::redundancy
