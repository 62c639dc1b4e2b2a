/*
 * Registers a multiplexer with the state server and turns the state records into host choices.
 * Multithreaded requests create the sink on the registering thread and process records where they
 * are delivered; for others a worker in the multithreaded apartment owns the sink and Deliver
 * posts records to a window of the registering thread. The first record comes through Answer and
 * ends Register's wait, later ones pass from Deliver to Process and Choose. `lock_` guards
 * `alive_` and `choice_`, `initial_lock_` the first record. Stop ends the notifications,
 * Release(true) also ends the worker.
 */
#include "redundancy/thistow/notify_request.h"

#include <cstdarg>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/marshal.h"
#include "platform/base/format.h"
#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/thread_id.h"
#include "platform/kernel/wait.h"
#include "platform/thread/thread.h"
#include "redundancy/thistow/redundancy_notify.h"
#include "redundancy/thistow/thistow_module.h"
#include "redundancy/thistow/thistow_trace.h"

namespace zyl::redundancy {

namespace {

using std::chrono::milliseconds;

// How long the destruction gives a worker that is still running.
constexpr DWORD kWorkerEndMs = 30000;
// The registering caller looks at the worker between waits of this length.
constexpr DWORD kRegistrationPollMs = 1000;

std::string Narrow(const std::u16string& text) { return zyl::platform::Utf16ToUtf8Lossy(text); }

// A bound too large for a DWORD becomes INFINITE - 1, so a long bound never turns into an endless
// wait: 5000000000 ms gives 4294967294.
DWORD BoundMs(milliseconds bound) {
  return bound.count() >= static_cast<long long>(INFINITE) ? INFINITE - 1
                                                           : static_cast<DWORD>(bound.count());
}

// Waits for the handles (all of them with `all`); in a single-threaded
// apartment COM calls into it are delivered meanwhile: the registration
// worker's calls through the apartment's server proxy run there.
bool WaitDelivering(DWORD count, const HANDLE* handles, bool all, DWORD ms) {
  DWORD index = 0;
  const HRESULT hr =
      CoWaitForMultipleHandles(all ? COWAIT_WAITALL : COWAIT_DEFAULT, ms, count, handles, &index);
  // A thread without COM has no calls to deliver, so a plain wait does the same job.
  if (hr == CO_E_NOTINITIALIZED) {
    return WaitForMultipleObjects(count, handles, all ? TRUE : FALSE, ms) == WAIT_OBJECT_0;
  }
  // A timeout comes back as RPC_S_CALLPENDING and so counts as not signaled.
  return hr == S_OK && index == 0;
}

// Setting the handle to null makes a second call harmless: Release may close `worker_` before the
// destructor gets to it.
void CloseIf(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

}  // namespace

// The multiplexer as the host choice sees it.
class CNotifyRequest::Multiplexer final : public HostChoiceSink {
 public:
  explicit Multiplexer(CNotifyRequest* request) : request_(request) {}
  void Tell(QvMossgraveEnum value) override {
    // The value is cast to the type library's enum of the same name; its number passes through
    // unchanged.
    if (request_->multiplexer_ != nullptr)
      request_->multiplexer_->StateNotification(request_->id_,
                                                static_cast<::QvMossgraveEnum>(value));
  }
  void Trace(const std::string& line) override { ThistowTraceText(request_->context_, line); }

 private:
  CNotifyRequest* request_;
};

// Both events reset themselves: one SetEvent lets one wait through.
CNotifyRequest::CNotifyRequest(milliseconds bound)
    : bound_(bound),
      stop_(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      done_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

CNotifyRequest::~CNotifyRequest() {
  CloseIf(&stop_);
  CloseIf(&done_);
  CloseIf(&initial_);
  CloseIf(&registered_);
  // The worker gives back its reference as its last step, so on another thread this waits only for
  // it to return. When that last reference ends the request, the destructor runs on the worker
  // itself, which cannot wait for its own end.
  if (worker_ != nullptr) {
    if (worker_id_ != GetCurrentThreadId()) {
      PostThreadMessageA(worker_id_, WM_QUIT, 0, 0);
      if (WaitForSingleObject(worker_, kWorkerEndMs) != WAIT_OBJECT_0)
        Trace("Thistow: Notification worker 0x%.8x did not end in time.\n", worker_id_);
    }
    CloseIf(&worker_);
  }
  CloseIf(&worker_exit_);
  if (window_ != nullptr) {
    // Only the thread that created a window can destroy it. On that thread the close is sent and
    // done at once; from another it is posted, so that this thread does not wait for the window's
    // thread.
    if (window_thread_ == GetCurrentThreadId()) {
      Trace("Thistow: Destroying STA notify window 0x%.8x in thread 0x%.8x via SendMessage().\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(window_)), window_thread_);
      SendMessageA(window_, WM_CLOSE, 0, 0);
    } else {
      Trace("Thistow: Destroying STA notify window 0x%.8x in thread 0x%.8x via PostMessage().\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(window_)), window_thread_);
      PostMessageA(window_, WM_CLOSE, 0, 0);
    }
  }
  // A request that ends inside its own sink's call (its multiplexer gave
  // it back while being told) cannot see the sink go before that returns.
  const bool inside_sink = CRedundancyNotify::IsDeliveringOnThisThread(sink_);
  if (sink_ != nullptr) {
    // The sink was given a pointer to this request and can outlive the Release below if others
    // still hold it, so the tie is cut first.
    sink_->DetachOwner();
    sink_->Release();
  }
  if (multiplexer_ != nullptr) multiplexer_->Release();
  if (sink_gone_ && !inside_sink && !sink_gone_->WaitFor(bound_))
    Trace("Thistow: The notification sink of request %d did not go in time.\n", id_);
}

void CNotifyRequest::AddRef() { ++refs_; }

// With `stop_worker`, ends the apartment worker before giving up the reference; a multithreaded
// request has no worker and skips that. E_FAIL means that the worker or the sink did not go in
// time, yet the reference is given up all the same.
HRESULT CNotifyRequest::Release(bool stop_worker) {
  HRESULT hr = S_OK;
  if (stop_worker && !multithreaded_ && worker_ != nullptr) {
    {
      // Waits for a record being processed on another thread; records that come later find
      // `alive_` false and are dropped.
      std::lock_guard<std::recursive_mutex> hold(lock_);
      alive_ = false;
    }
    PostThreadMessageA(worker_id_, WM_QUIT, 0, 0);
    // COM calls are delivered during this wait, because the worker may need this apartment in
    // order to finish.
    if (WaitDelivering(1, &worker_exit_, false, BoundMs(bound_))) {
      CloseIf(&worker_);
    } else {
      Trace("Thistow: Notification worker 0x%.8x did not end in time (RQID = %d).\n", worker_id_,
            id_);
      hr = E_FAIL;
    }
  }
  if (--refs_ == 0) {
    // The sink's going is waited for here, where its failure can be told.
    std::shared_ptr<GoneSignal> gone = sink_gone_;
    // Read before the delete, which destroys `sink_` along with the request. The copied shared
    // pointer likewise keeps the signal usable afterwards.
    const bool inside_sink = CRedundancyNotify::IsDeliveringOnThisThread(sink_);
    delete this;
    // The destructor has already waited up to `bound_`, so a zero wait only reads the outcome.
    if (gone && !inside_sink && !gone->WaitFor(milliseconds(0))) hr = E_FAIL;
  }
  return hr;
}

void CNotifyRequest::Trace(const char* format, ...) {
  // wvsprintfA writes at most 1024 characters and knows no floating-point formats, so callers pass
  // only strings and integers.
  char text[1024];
  va_list args;
  va_start(args, format);
  wvsprintfA(text, format, args);
  va_end(args);
  ThistowTraceText(context_, text);
}

HRESULT CNotifyRequest::Register(const std::string& context, IUnknown* sink,
                                 MossgraveSource* client, const std::u16string& host1,
                                 const std::u16string& host2, const std::u16string& preferred,
                                 QvMossgraveEnum* initial, LONG* id, bool runtime,
                                 bool multithreaded) {
  // The first host is required, the second may be empty. These checks run before anything is
  // changed, so a refused call leaves the request and the caller's outputs as they were.
  if (host1.empty()) return E_INVALIDARG;
  if (initial == nullptr || id == nullptr || sink == nullptr) return E_POINTER;
  if (!context.empty()) context_ = context;
  host1_ = host1;
  host2_ = host2;
  // With a single host there is nothing to prefer, so the name is ignored and the choice follows
  // the table.
  if (!host2.empty()) preferred_ = preferred;
  preferred_utf8_ = Narrow(preferred_);
  runtime_ = runtime;
  if (host2_.empty())
    Trace("Thistow: Enter Register for notification: (HOST1 = %s).\n", Narrow(host1_).c_str());
  else
    Trace("Thistow: Enter Register for notification: (HOST1 = %s; HOST2 = %s).\n",
          Narrow(host1_).c_str(), Narrow(host2_).c_str());

  // The reference obtained here is held until the destructor releases it.
  HRESULT hr =
      sink->QueryInterface(IID_IQvRedundancyNotify, reinterpret_cast<void**>(&multiplexer_));
  if (FAILED(hr)) return hr;

  MossgraveServer server;
  if (FAILED(client->GetServer(runtime, &server))) {
    *initial = QVREDUNDANCYNOTIFY_FAULT;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Without a server both hosts count as disconnected and FAULT as already reported, so
    // `choice_` agrees with the value handed to the caller.
    choice_.state1 = choice_.state2 = RSE_DISCONNECTED;
    choice_.reported = QVREDUNDANCYNOTIFY_FAULT;
    hr = E_FAIL;
  } else {
    hr = multithreaded ? RegisterMultithreaded(server) : RegisterInApartment(server);
    if (SUCCEEDED(hr)) {
      *id = id_;
      std::lock_guard<std::recursive_mutex> hold(lock_);
      *initial = choice_.reported;
    } else {
      *initial = QVREDUNDANCYNOTIFY_FAULT;
    }
  }
  if (FAILED(hr)) {
    if (window_ != nullptr) PostMessageA(window_, WM_CLOSE, 0, 0);
    // Cleared so that neither Deliver nor the destructor uses a window that has been told to
    // close.
    window_ = nullptr;
    Trace("Thistow: Failed registering for notification with hr = %d.\n", hr);
  }
  return hr;
}

HRESULT CNotifyRequest::RegisterMultithreaded(const MossgraveServer& server) {
  initial_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (initial_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  // Set before QueryMaster: a record may be delivered during that call, and Deliver chooses its
  // way by this flag.
  multithreaded_ = true;
  sink_gone_ = std::make_shared<GoneSignal>();
  HRESULT hr = S_OK;
  sink_ = zyl::com::Object<CRedundancyNotify>::New(ThistowModule(), &hr, this, sink_gone_);
  if (sink_ == nullptr) {
    // No sink exists to set the signal, and the destructor would otherwise wait the full bound for
    // it.
    sink_gone_.reset();
    return hr;
  }
  hr = server.QueryMaster(host1_, host2_, sink_, &id_, context_);
  if (FAILED(hr)) return hr;

  // Held during the wait so that a later record delivered on another thread stays in Process until
  // the first one has been handled. Answer takes only `initial_lock_`, so it can still end this
  // wait.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (WaitForSingleObject(initial_, BoundMs(bound_)) != WAIT_OBJECT_0)
    return GiveUpRegistration(server);
  Trace("Thistow: Successfully registered for notification MTA context: (RQID = %d).\n", id_);
  HandleInitialRecord();
  return S_OK;
}

// Hands the server interface to a worker and waits until the registration and the first record are
// both in. The interface belongs to this apartment, so the worker receives it as a stream. The
// window is created here, which makes later records arrive on this thread.
HRESULT CNotifyRequest::RegisterInApartment(const MossgraveServer& server) {
  IStream* stream = nullptr;
  HRESULT hr = server.MarshalToStream(&stream);
  if (FAILED(hr)) return hr;
  initial_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  registered_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Manual: the caller, Stop and Release all look at it.
  worker_exit_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (initial_ == nullptr || registered_ == nullptr || worker_exit_ == nullptr) {
    // Nobody will unmarshal the stream on this path, so the marshaled reference is given back
    // before the stream itself.
    CoReleaseMarshalData(stream);
    stream->Release();
    return E_OUTOFMEMORY;
  }
  window_ = CreateNotifyWindow();
  if (window_ == nullptr) {
    CoReleaseMarshalData(stream);
    stream->Release();
    return E_OUTOFMEMORY;
  }
  window_thread_ = GetCurrentThreadId();
  Trace("Thistow: Created STA notify window 0x%.8x in thread 0x%.8x.\n",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(window_)), window_thread_);

  struct Start {
    CNotifyRequest* request;
    IStream* stream;
  };
  auto* start = new Start{this, stream};
  // Taken before the thread exists, since the worker could finish and release its reference before
  // CreateThread returns.
  AddRef();  // the worker's
  worker_ = CreateThread(nullptr, 0, &WorkerMain, start, 0, &worker_id_);
  if (worker_ == nullptr) {
    --refs_;
    CoReleaseMarshalData(stream);
    stream->Release();
    delete start;
    return E_OUTOFMEMORY;
  }

  const HANDLE both[] = {initial_, registered_};
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  bool answered = false, worker_ended = false;
  // Waits in slices of at most 1000 ms, so a bound of 2500 ms gives about 1000, 1000 and 500.
  // After each slice it looks at `worker_exit_`, because a worker whose registration failed never
  // sets `registered_` and would otherwise cost the whole bound.
  while (!answered && !worker_ended) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const DWORD wait = std::min<DWORD>(kRegistrationPollMs, static_cast<DWORD>(left.count()));
    answered = WaitDelivering(2, both, true, wait);
    if (!answered) worker_ended = WaitForSingleObject(worker_exit_, 0) == WAIT_OBJECT_0;
  }
  if (!answered) {
    if (worker_ended) {
      // It left its result before it said it ended.
      return FAILED(worker_result_) ? worker_result_ : E_FAIL;
    }
    return GiveUpRegistration(server);
  }
  std::lock_guard<std::recursive_mutex> hold(lock_);
  HandleInitialRecord();
  Trace("Thistow: Successfully registered for notification STA context: (RQID = %d).\n", id_);
  return S_OK;
}

// Undoes a registration that got no first record in time. RegisterMultithreaded calls this with
// `lock_` held and Stop takes it again, which works because the mutex is recursive.
HRESULT CNotifyRequest::GiveUpRegistration(const MossgraveServer& server) {
  Trace(
      "Thistow: No first state notification within %u ms (RQID = %d); reporting "
      "QVREDUNDANCYNOTIFY_FAULT.\n",
      BoundMs(bound_), id_);
  const LONG id = id_;
  // Stopped before the identifier is given back, so a late record can no longer reach the
  // multiplexer. An identifier of 0 means that there is nothing to give back.
  Stop();
  if (id != 0) server.ReleaseNotification(id);
  return E_FAIL;
}

// The caller holds `lock_`, as Choose needs. The record is moved out under `initial_lock_`, which
// is free again before the multiplexer is called.
void CNotifyRequest::HandleInitialRecord() {
  std::unique_ptr<NotifyRecord> record;
  {
    std::lock_guard<std::mutex> hold(initial_lock_);
    record = std::move(initial_record_);
  }
  if (record == nullptr) return;
  // The identifier is known only once QueryMaster has returned, so it is filled in here.
  record->request_id = id_;
  // The telling call has to come first: ChooseHost stores the pair even without `notify`, and in
  // the other order this call would find it unchanged and tell nothing.
  Choose(*record, true);
  Choose(*record, false);
}

DWORD CNotifyRequest::WorkerMain(LPVOID start_arg) {
  // Must keep the same members in the same order as the Start that RegisterInApartment fills.
  struct Start {
    CNotifyRequest* request;
    IStream* stream;
  };
  std::unique_ptr<Start> start(static_cast<Start*>(start_arg));
  CNotifyRequest* request = start->request;
  // The queue exists before anyone posts WM_QUIT to this thread.
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const HRESULT hr = request->RunWorker(start->stream);
  request->worker_result_ = hr;
  // Set before the release below, after which the request and its event handle may be gone.
  SetEvent(request->worker_exit_);
  request->Release(false);  // the worker's reference, last: it may end the request
  return 0;
}

// Registers from the multithreaded apartment and then keeps the sink alive until WM_QUIT. A stop
// only cuts the sink off and is confirmed through `done_`; the thread goes on running.
HRESULT CNotifyRequest::RunWorker(IStream* stream) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  auto gone = std::make_shared<GoneSignal>();
  // Created on this thread, so the sink belongs to the worker's apartment. It stays a local and
  // not in `sink_`, as the worker alone detaches and releases it.
  CRedundancyNotify* sink =
      zyl::com::Object<CRedundancyNotify>::New(ThistowModule(), &hr, this, gone);
  MossgraveServer server;
  if (sink == nullptr) {
    // FromStream would have used up the stream; without a sink it is not called, so the stream is
    // given back here.
    CoReleaseMarshalData(stream);
    stream->Release();
  } else {
    hr = MossgraveServer::FromStream(stream, runtime_, &server);
  }
  if (SUCCEEDED(hr)) hr = server.QueryMaster(host1_, host2_, sink, &id_, context_);
  // Given back while the registering thread still delivers calls.
  server = MossgraveServer();
  if (SUCCEEDED(hr)) {
    // Set after QueryMaster has written `id_`, so the registering thread reads a finished value.
    SetEvent(registered_);
    MSG msg;
    // Ends with WM_QUIT, which Release (or the destruction) posts.
    for (bool quit = false; !quit;) {
      const DWORD woke = MsgWaitForMultipleObjects(1, &stop_, FALSE, INFINITE, QS_ALLINPUT);
      if (woke == WAIT_OBJECT_0) {
        CoDisconnectObject(sink, 0);
        SetEvent(done_);
      }
      // Empties the queue, since MsgWaitForMultipleObjects wakes only for input that has arrived
      // since the last look.
      while (!quit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          // Also answers a Stop that is waiting when WM_QUIT arrives first.
          SetEvent(done_);
          quit = true;
          break;
        }
        DispatchMessageA(&msg);
        // Checked after each message, so a full queue does not hold up Stop.
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
          CoDisconnectObject(sink, 0);
          SetEvent(done_);
        }
      }
    }
  }
  SetEvent(done_);
  if (sink != nullptr) {
    // Cuts the references held from outside, so that the release below can be the last one and the
    // wait for `gone` can succeed.
    CoDisconnectObject(sink, 0);
    sink->DetachOwner();
    sink->Release();
    if (!gone->WaitFor(bound_))
      Trace("Thistow: The notification sink of request %d did not go in time.\n", id_);
  }
  // Comes last, after the sink and the server interface have been given back, because both need
  // COM on this thread.
  CoUninitialize();
  return hr;
}

// Ends the notifications but keeps the request and its worker; Release has to follow. `active_`
// makes Deliver drop new records without waiting for `lock_`, and `alive_` stops those already
// posted to the window.
HRESULT CNotifyRequest::Stop() {
  active_ = false;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    alive_ = false;
  }
  if (multithreaded_) {
    if (sink_ != nullptr) CoDisconnectObject(sink_, 0);
    return S_OK;
  }
  // A worker that has ended would never answer `stop_`, and the wait below would use up the bound.
  if (worker_ == nullptr || WaitForSingleObject(worker_exit_, 0) == WAIT_OBJECT_0) return S_OK;
  SetEvent(stop_);
  if (WaitDelivering(1, &done_, false, BoundMs(bound_))) return S_OK;
  Trace("Thistow: The notification worker did not confirm the stop in time (RQID = %d).\n", id_);
  return E_FAIL;
}

void CNotifyRequest::Answer(NotifyRecord record) {
  {
    std::lock_guard<std::mutex> hold(initial_lock_);
    // Stored before the event is set, so whoever wakes finds the record. A further record that
    // arrives before it is taken replaces it.
    initial_record_ = std::make_unique<NotifyRecord>(std::move(record));
  }
  SetEvent(initial_);
}

void CNotifyRequest::Deliver(NotifyRecord record) {
  if (!active_) return;
  if (multithreaded_) {
    // The multiplexer may release the request from inside its notification.
    AddRef();
    Process(record, "processing");
    // Passes false, as the delivering thread has no worker to end.
    Release(false);
  } else if (window_ != nullptr) {
    // The record goes to the window's thread, so the multiplexer is called in the apartment that
    // registered it.
    PostNotifyRecord(window_, this, record);
  }
}

void CNotifyRequest::OnRecord(const NotifyRecord& record, How how) {
  switch (how) {
    case How::kProcessing:
      Process(record, "processing");
      break;
    case How::kProcessingQueued:
      Process(record, "processing queued");
      break;
    // This case writes only the trace line; the choice is made when the record is processed.
    case How::kQueuingIn: {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      if (!alive_) break;
      Trace(
          "Thistow: %s state notification: ReqID: %X, Ptr: %X, (Host1 = %s, state1 = %s) "
          "(Host2 = %s, state2 = %s).\n",
          "queuing in", record.request_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
          Narrow(record.host1).c_str(), StateText(record.state1), Narrow(record.host2).c_str(),
          StateText(record.state2));
      break;
    }
  }
}

void CNotifyRequest::Process(const NotifyRecord& record, const char* how) {
  // Held while the multiplexer is told, so a Stop on another thread returns only after that call
  // has ended. On the same thread the recursive mutex lets the multiplexer call back into the
  // request.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!alive_) return;
  // The names converted once, for the line and for the choice.
  const HostChoiceInput in = ChoiceInput(record);
  Trace(
      "Thistow: %s state notification: ReqID: %X, Ptr: %X, (Host1 = %s, state1 = %s) "
      "(Host2 = %s, state2 = %s).\n",
      how, record.request_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
      in.host1.c_str(), StateText(record.state1), in.host2.c_str(), StateText(record.state2));
  Choose(in, true);
}

HostChoiceInput CNotifyRequest::ChoiceInput(const NotifyRecord& record) const {
  HostChoiceInput in;
  in.host1 = Narrow(record.host1);
  in.host2 = Narrow(record.host2);
  in.preferred = preferred_utf8_;
  in.state1 = record.state1;
  in.state2 = record.state2;
  return in;
}

QvMossgraveEnum CNotifyRequest::Choose(const NotifyRecord& record, bool notify) {
  return Choose(ChoiceInput(record), notify);
}

// The caller holds `lock_`, because `choice_` is read and rewritten here. The Multiplexer lives
// for this one call and must not be kept.
QvMossgraveEnum CNotifyRequest::Choose(const HostChoiceInput& in, bool notify) {
  Multiplexer multiplexer(this);
  return ChooseHost(&choice_, in, id_, notify, &multiplexer);
}

}  // namespace zyl::redundancy
