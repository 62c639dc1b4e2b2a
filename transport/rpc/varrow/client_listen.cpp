// A client's listen call: the server thread that runs RPC_ClientListen
// delivers every message for the client as a callback inside that call and
// supervises the client (cached pings, the send time-out watched by the
// client's ClientAliveProc thread, and the call's cancel event, which fires
// when the client cancels the call or its connection ends). Also the send
// path behind PAL_ServerSend.
#include <atomic>
#include <mutex>

#include "platform/base/win_time.h"
#include "platform/kernel/message_queue.h"
#include "platform/kernel/wait.h"
#include "platform/registry/computer_name.h"
#include "platform/thread/thread.h"
#include "transport/rpc/pal_rpc_interface.h"
#include "transport/rpc/telegram_forms.h"
#include "transport/rpc/varrow/send_job.h"
#include "transport/rpc/varrow/varrow_app.h"

namespace varrow {

using rpcpal::kError;
using rpcpal::kInfo;
using rpcpal::kLevelAlive;
using rpcpal::kLevelConnection;
using rpcpal::kLevelMessage;
using rpcpal::kWarning;
using rpcpal::Trace;

namespace {

// The answer of a send that was refused, could not be posted, ran out of time or was dropped from
// a queue. kClientDead is the answer when the ping made just before the callback fails.
constexpr HRESULT kAborted = static_cast<HRESULT>(0x80004004);
constexpr HRESULT kClientDead = static_cast<HRESULT>(0x80010108);
// Milliseconds. This is shorter than the default send time-out of 300000, so a sender gives up
// after one minute while the callback it waited for can stay under watch for four more.
constexpr DWORD kSenderWait = 60000;
// Bounds both waits of the listen call on ClientAliveProc: the one for its start and the one for
// its end.
constexpr DWORD kThreadStopWait = 50000;

// The ping supervision of one client.
struct CClientAlive {
  // Tick count of the last delivery. seen_activity holds the value found by the previous check, so
  // equal values mean that nothing was delivered in between.
  DWORD last_activity = 0;
  DWORD seen_activity = 0;
  DWORD checks = 0;
  DWORD address = 0;
  DWORD frequency = 2000;
  DWORD retry = 2;
  DWORD delay = 20;
  DWORD idle = 4000;
  DWORD enable = 1;

  bool PingNow() {
    // Switched off counts as alive. The listen call also clears `enable` for a client on this
    // computer, which is then never pinged.
    if (enable == 0) return true;
    auto ping = TheProvider().ping.Cache_PingByIP;
    // Without the ping library a client cannot be proven dead.
    if (ping == nullptr) return true;
    if (SUCCEEDED(ping(address))) return true;
    Trace(kWarning, kLevelAlive,
          "m_Cache_PingByIP failed. No client (IP=%d.%d.%d.%d   Retry=%d   Delay=%d).",
          address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24, retry,
          delay);
    return false;
  }
  // The periodic check; false when the client is dead.
  bool Check() {
    if (enable == 0) return true;
    bool alive = true;
    // A quiet client is pinged on every second check. With the default 2000 ms timer, the first
    // check sees new activity about 2 s old, below `idle`, and does not ping; the second finds no
    // change with checks at 1 and pings, the third skips, the fourth pings. That makes one ping in
    // about 4 s.
    if (last_activity == seen_activity) {
      if (checks % 2 == 1) alive = PingNow();
    } else if (GetTickCount() - last_activity > idle) {
      alive = PingNow();
      checks = 0;
    }
    seen_activity = last_activity;
    ++checks;
    return alive;
  }
};

// Shared by a listen call and its ClientAliveProc.
struct CClientAliveInfo {
  // One reference belongs to the listen call and one to the ClientAliveProc thread. Either may
  // finish last, since the listen call stops waiting for the thread after kThreadStopWait.
  std::atomic<LONG> references{1};
  std::mutex lock;
  // Signalled while no callback is running. It starts unsignalled because the listen call first
  // uses it to learn that ClientAliveProc is ready.
  HANDLE send_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = nullptr;  // the descriptor's
  USHORT client_id = 0;
  DWORD listen_thread = 0;
  ULONG64 association = 0;
  std::atomic<bool> listen_running{true};
  bool rundown_called = false;  // under lock
  DescriptorRef descriptor;

  void AddRef() { references.fetch_add(1); }
  void Release() {
    if (references.fetch_sub(1) == 1) delete this;
  }
  ~CClientAliveInfo() { CloseHandle(send_done); }
  // Runs the client's rundown once.
  void RundownOnce(const char* who) {
    // The lock is held during the rundown itself, so a second caller returns only after the first
    // has finished it. RundownClient must not lead back here on the same thread, as the mutex is
    // not recursive.
    std::lock_guard<std::mutex> guard(lock);
    if (rundown_called) return;
    Trace(kInfo, kLevelAlive, "%s - Calling rundown handler for context handle 0x%08X.", who,
          client_id);
    rundown_called = true;
    TheProvider().app->RundownClient(client_id);
  }
};

// Runs on the ClientAliveProc thread when a callback has not returned within the send time-out.
// The listen thread is then normally stuck inside that callback and cannot clean up by itself.
void OnTimeOut_SEND_DATA(CClientAliveInfo* info) {
  Trace(kWarning, kLevelAlive, "OnTimeOut_SEND_DATA -> RefuseAllFurtherRequests for ClientID: %d",
        info->client_id);
  // Set before anything is drained, so that new sends are turned away instead of queueing behind
  // the stuck callback.
  info->descriptor->refuse_all = 1;
  Trace(kWarning, kLevelAlive, "RefuseAllFurtherRequests = %d for client (%d)", 1, info->client_id);
  MSG msg;
  // PeekMessageW reads the calling thread's queue, so this drops the references posted to
  // ClientAliveProc. Jobs still queued at the listen thread are failed by that thread when its
  // call ends.
  while (PeekMessageW(&msg, nullptr, WM_SEND_DATA, WM_SEND_DATA, PM_REMOVE)) {
    if (msg.message != WM_SEND_DATA || msg.lParam == 0) continue;
    auto* job = reinterpret_cast<CSendJob*>(msg.lParam);
    job->result = kAborted;
    SetEvent(job->done);
    job->Release();
  }
  if (info->listen_running)
    Trace(kError, kLevelAlive,
          "OnTimeOut_SEND_DATA - RPC_ClientListen Thread(TID:0x%X) still alive but blocking! "
          "Client(ID:%d)",
          info->listen_thread, info->client_id);
  else
    Trace(kError, kLevelAlive,
          "OnTimeOut_SEND_DATA - RPC_ClientListen Thread(TID:0x%X) unexpected terminated! "
          "Client(ID:%d)",
          info->listen_thread, info->client_id);
  info->RundownOnce("OnTimeOut_SEND_DATA");
  // Manual reset, so every sender waiting for this client wakes with kAborted, even one whose job
  // is still queued. It is set before the abort so that those senders need not wait for the listen
  // thread to unwind.
  SetEvent(info->stop);
  // The hung callback is failed by closing the client's connection, so the
  // listen call ends instead of holding its server thread for good.
  RpcServerAbortAssociation(info->association);
  // Counts the clients given up in the whole process. Multiplying before dividing keeps the 90 and
  // 80 percent limits exact to the last whole call.
  const DWORD given_up = ++TheProvider().given_up;
  if (given_up > kMaxCalls * 9 / 10)
    Trace(kError, kLevelConnection,
          "CRITICAL: %d/%d of client rpc connection resource used. Possible no more connection "
          "accepted from clients.",
          given_up, kMaxCalls);
  else if (given_up > kMaxCalls * 8 / 10)
    Trace(kWarning, kLevelConnection, "WARNING: %d/%d of client rpc connection resource used.",
          given_up, kMaxCalls);
}

DWORD ClientAliveProc(LPVOID parameter) {
  auto* info = static_cast<CClientAliveInfo*>(parameter);
  const DWORD timeout = rpcpal::ReadSetting(kConfigKey, u"S_INT_SENDDATATIMEOUT", 300000);
  MSG msg;
  // The peek creates this thread's message queue, and only then is the event set. In the other
  // order the listen call could post to a thread without a queue, and the post would fail.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  SetEvent(info->send_done);
  // Runs until the listen call posts WM_QUIT; each wait below is bounded by
  // the send time-out.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message != WM_SEND_DATA || msg.lParam == 0) continue;
    auto* job = reinterpret_cast<CSendJob*>(msg.lParam);
    // The listen call resets send_done before it posts the job and sets it after the callback, so
    // this wait measures the running callback. After a time-out the thread leaves its loop,
    // because the client is finished.
    if (WaitForSingleObject(info->send_done, timeout) == WAIT_TIMEOUT) {
      job->Release();
      OnTimeOut_SEND_DATA(info);
      break;
    }
    job->Release();
  }
  info->Release();
  Trace(kInfo, kLevelAlive, "ClientAliveProc thread exited");
  return 0;
}

// The callback of one job; false when the client is to be declared dead.
bool Deliver(CSendJob* job) {
  // Zero means that the sender has stopped waiting. The message is dropped, but true is returned
  // because this says nothing about the client's health.
  if (job->pending.load() == 0) {
    job->result = static_cast<HRESULT>(palrpc::kStatusInvalidParameter);
    return true;
  }
  try {
    palrpc::RpcByteStream* answer = nullptr;
    job->result = static_cast<HRESULT>(palrpc::server::RPC_ByteStreamToClient(
        job->mode, job->header_pointer, &job->stream, &answer));
    palrpc::FreeStream(answer);
    return true;
  } catch (const palrpc::RpcException& e) {
    // An RPC exception counts as the loss of the client. An error code that the call returns
    // normally only goes to the sender, and the client stays connected.
    job->result = static_cast<HRESULT>(e.code);
    Trace(kWarning, kLevelMessage, "RPC_ByteStreamToClient throwed exception (0x%08X)", e.code);
    return false;
  }
}

}  // namespace

HRESULT InternalByteStreamToClient(CClientDescriptor* d, void* message, DWORD length) {
  Provider& p = TheProvider();
  // This function's own reference, given back by one Release on each path. The posted message
  // carries a second one, so the job outlives a sender that stops waiting.
  auto* job = new CSendJob(message, length, p.free_fn.load());
  // old_form is true until the client's version probe, so a client that never probes gets its
  // messages converted.
  if (d->old_form) {
    palrpc::RpcOldHeader header{};
    std::vector<BYTE> stream;
    if (!rpcpal::ToOldForm(static_cast<BYTE*>(message), length, &header, &stream)) {
      job->Release();
      return PAL_E_INVALID_ARG;
    }
    job->UseOldForm(header, std::move(stream));
  }
  HRESULT result;
  if (d->refuse_all) {
    std::u16string name;
    {
      std::lock_guard<std::mutex> lock(d->lock);
      name = d->computer_name;
    }
    Trace(kWarning, kLevelMessage, "Refusing InternalByteStreamToClient() to computer %s",
          name.empty() ? "?" : rpcpal::Utf8(name.c_str()).c_str());
    result = kAborted;
  } else {
    job->AddRef();
    // The post fails while listen_thread is still 0 or once that thread is gone. The reference
    // meant for the queue must then be taken back here.
    if (!PostThreadMessageW(d->listen_thread.load(), WM_SEND_DATA, 0,
                            reinterpret_cast<LPARAM>(job))) {
      job->Release();
      result = kAborted;
    } else {
      // The stop event first: a client given up answers "aborted" even when
      // its failed callback has finished the job as well.
      HANDLE waits[2] = {d->stop, job->done};
      for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kSenderWait);
        if (wait == WAIT_OBJECT_0 + 1) {
          result = job->result.load();
        } else if (wait == WAIT_OBJECT_0) {
          result = kAborted;
        } else {
          // In debug mode the wait simply starts again, so a client halted in a debugger does not
          // fail the send.
          if (rpcpal::DebugModeOnTimeout(kDebugKey)) continue;
          // Given up: the job stays with the listen thread, which no longer
          // sends it; its done event is closed by the last release.
          job->pending = 0;
          result = kAborted;
        }
        break;
      }
    }
  }
  job->Release();
  return result;
}

}  // namespace varrow

namespace palrpc::server {

using namespace varrow;

error_status_t RPC_ClientListen(RpcHandleRecord*, RpcBindStrings*, PCONTEXT_HANDLE_TYPE* context,
                                USHORT client_id, const WCHAR* computer_name, ULONG address) {
  CCARROWINApp& app = *TheProvider().app;
  // 1. Arguments.
  size_t name_length = 0;
  // Counts at most one character past the limit, so an unterminated name is not followed further.
  // A count of kMaxComputerName + 1 means "too long" and is refused below.
  while (computer_name != nullptr && name_length <= kMaxComputerName &&
         computer_name[name_length] != 0)
    ++name_length;
  if (client_id == 0) {
    Trace(kWarning, kLevelConnection, "RPC_ClientListen - invalid argument 'wClientId:%d'",
          client_id);
    return kStatusFailed;
  }
  if (computer_name == nullptr || name_length == 0 || name_length > kMaxComputerName) {
    Trace(kWarning, kLevelConnection,
          "RPC_ClientListen - invalid argument 'pszComputerName' (ClientID:%d))", client_id);
    return kStatusFailed;
  }
  if (context == nullptr) {
    Trace(kWarning, kLevelConnection,
          "RPC_ClientListen - invalid argument 'pphContext=null' (ClientID:%d))", client_id);
    return kStatusFailed;
  }
  if ((address & 0xFF) == 0) {
    Trace(kWarning, kLevelConnection,
          "RPC_ClientListen - invalid argument 'ulIP=%s' (ClientID:%d))",
          rpcpal::DottedAddress(address).c_str(), client_id);
    return kStatusFailed;
  }
  // The ID named must be the one of the context handle, which the runtime
  // found on this caller's own connection.
  if (*context == nullptr ||
      static_cast<USHORT>(reinterpret_cast<uintptr_t>(*context)) != client_id) {
    Trace(kWarning, kLevelConnection,
          "RPC_ClientListen - invalid argument 'wClientId:%d' (not the caller's)", client_id);
    return kStatusFailed;
  }
  ULONG64 association = 0;
  RpcServerInqCallAssociation(&association);
  // 2. The descriptor.
  DescriptorRef d = app.table.Find(client_id);
  // The descriptor must have been created on this same connection, and a non-zero listen_thread
  // means that a listen call has already taken it, so a second one is refused.
  if (!d || d->association != association || d->listen_thread.load() != 0) {
    Trace(kWarning, kLevelConnection,
          "RPC_ClientListen - No ClientDescriptor for Client:'%s' with ClientID:%d found!",
          rpcpal::Utf8(computer_name).c_str(), client_id);
    try {
      // Tells the client of the refusal. An exception is ignored, since the call fails in any
      // case.
      RPC_Listen_failed();
    } catch (const RpcException&) {
    }
    *context = nullptr;
    return kStatusAccessDenied;
  }
  // 3. Record the caller.
  const DWORD thread = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> lock(d->lock);
    d->computer_name = computer_name;
    d->address = address;
  }
  const bool local = rpcpal::IsThisComputer(computer_name);
  Trace(kInfo, kLevelConnection, "RPC_ClientListen - Connect Request from Client:'%s'(ClientID:%d)",
        rpcpal::Utf8(computer_name).c_str(), client_id);
  MSG msg;
  // Creates this thread's message queue. It has to exist before listen_thread is published below,
  // because senders post to that ID as soon as they see it.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  d->listen_thread = thread;
  // 4. Supervision.
  CClientAlive alive;
  alive.address = address;
  alive.frequency = rpcpal::ReadSetting(kConfigKey, u"S_INT_ICMP_FREQ", 2000);
  alive.retry = rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_RETRY", 2);
  alive.delay = rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_DELAY", 20);
  alive.idle = rpcpal::ReadSetting(kConfigKey, u"CS_INT_ICMP_IDLE", 4000);
  alive.enable = rpcpal::ReadSetting(kConfigKey, u"S_INT_ICMP_ENABLE", 1);
  alive.last_activity = GetTickCount();
  // Without a window the timer posts WM_TIMER to this thread's queue, where the loop of step 7
  // turns it into Check(). It stays 0 when pinging is off, and step 8 then has nothing to kill.
  UINT_PTR timer = 0;
  if (local)
    alive.enable = 0;
  else if (alive.enable != 0)
    timer = SetTimer(nullptr, 0, alive.frequency == 0 ? 2000 : alive.frequency, nullptr);
  // 5. ClientAliveProc.
  auto* info = new CClientAliveInfo;
  info->stop = d->stop;
  info->client_id = client_id;
  info->listen_thread = thread;
  info->association = association;
  // DescriptorRef takes over a reference without adding one, hence the AddRef first. It also keeps
  // the borrowed `stop` handle open for as long as info lives.
  d->AddRef();
  info->descriptor = DescriptorRef(d.get());
  // The reference of the new thread, which releases it on exit. If the thread cannot be created,
  // it is released here in its place.
  info->AddRef();
  DWORD alive_thread_id = 0;
  HANDLE alive_thread = CreateThread(nullptr, 0, &ClientAliveProc, info, 0, &alive_thread_id);
  error_status_t status = 0;
  bool run_loop = false;
  if (alive_thread == nullptr) {
    info->Release();
    Trace(
        kError, kLevelConnection,
        "RPC_ClientListen - create ClientALiveProc for Client:'%s'(ClientID:%d) FAILED: dwError:%d",
        rpcpal::Utf8(computer_name).c_str(), client_id, GetLastError());
    try {
      RPC_Listen_failed();
    } catch (const RpcException&) {
    }
    status = kStatusAccessDenied;
  } else {
    // Waits until ClientAliveProc has its message queue. From here on the signalled event means
    // that no send is in progress.
    WaitForSingleObject(info->send_done, kThreadStopWait);
    Trace(kInfo, kLevelConnection,
          "RPC_ClientListen - ClientALiveProc(TID:0x%X) started for Client:'%s'(ClientID:%d)",
          alive_thread_id, rpcpal::Utf8(computer_name).c_str(), client_id);
    // 6. Tell the host.
    const HRESULT host = app.Report(client_id, PAL_SERVER_CONNECTED, nullptr, 0);
    if (host != S_OK) {
      Trace(kWarning, kLevelConnection,
            "RPC_ClientListen - RPC_CALL_HANDLER for Client:'%s'(ClientID:%d) FAILED. "
            "(rpcStatus=0x%08X)",
            rpcpal::Utf8(computer_name).c_str(), client_id, static_cast<unsigned>(host));
      try {
        RPC_Listen_failed();
      } catch (const RpcException&) {
      }
      status = kStatusAccessDenied;
    } else {
      try {
        // If this callback throws, the code becomes the call's status but the loop is still
        // entered, so the end of a client already reported to the host goes through the normal
        // path.
        status = RPC_Listen_ok();
      } catch (const RpcException& e) {
        status = static_cast<error_status_t>(e.code);
        Trace(
            kError, kLevelConnection,
            "RPC_ClientListen - RPC_Listen_ok call FAILED, rpcStatus:0x%x Client:'%s'(ClientID:%d)",
            e.code, rpcpal::Utf8(computer_name).c_str(), client_id);
      }
      run_loop = true;
    }
  }
  // 7. The message loop.
  HANDLE cancel = nullptr;
  RpcServerInqCallCancelEvent(&cancel);
  bool dead = false;
  while (run_loop) {
    // Unbounded by design: the call lasts as long as the connection; it ends
    // on WM_QUIT, on the client's cancel or loss, or when the client is
    // declared dead.
    const DWORD wait =
        MsgWaitForMultipleObjects(1, &cancel, FALSE, INFINITE, QS_ALLPOSTMESSAGE | QS_TIMER);
    if (wait == WAIT_OBJECT_0) {
      dead = true;
    } else {
      // The wait wakes only for messages that arrived since the queue was last examined. The queue
      // is therefore emptied each time; taking one message per wake-up could leave a job lying
      // until the next one comes.
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          run_loop = false;
          break;
        }
        if (msg.message == WM_SEND_DATA && msg.lParam != 0) {
          auto* job = reinterpret_cast<CSendJob*>(msg.lParam);
          // A cheap test before the callback, which could otherwise block for the whole send
          // time-out on a client that is gone.
          if (!alive.PingNow()) {
            job->result = kClientDead;
            dead = true;
          } else {
            // Reset before the job is posted. Otherwise ClientAliveProc could find the signal of
            // the previous send and take this one as finished.
            ResetEvent(info->send_done);
            job->AddRef();
            if (!PostThreadMessageW(alive_thread_id, WM_SEND_DATA, 0,
                                    reinterpret_cast<LPARAM>(job))) {
              Trace(kError, kLevelMessage,
                    "RPC_ClientListen - Post WM_SEND_DATA to ClientAliveThread(TID:0x%X) FAILED, "
                    "Client:'%s'(ClientID:%d)",
                    alive_thread_id, rpcpal::Utf8(computer_name).c_str(), client_id);
              job->Release();
            }
            // The callback blocks this thread, so the messages of one client go out one at a time
            // in the order they were posted.
            if (!Deliver(job)) dead = true;
            SetEvent(info->send_done);
            alive.last_activity = GetTickCount();
          }
          // Set after the result is stored, as the sender reads the result as soon as it wakes.
          // The Release then drops the queue's reference.
          SetEvent(job->done);
          job->Release();
        } else if (msg.message == WM_TIMER) {
          if (!alive.Check()) dead = true;
        }
        // Messages behind this one stay queued and are failed in step 8.
        if (dead) break;
      }
    }
    bool rundown_called;
    {
      // ClientAliveProc may have run the client down while this thread was held in the callback,
      // so the flag is read under its lock.
      std::lock_guard<std::mutex> lock(info->lock);
      rundown_called = info->rundown_called;
    }
    // After WM_QUIT run_loop is already false, so that orderly end makes no rundown here. In the
    // other cases RundownOnce does nothing if the time-out came first.
    if (run_loop && (dead || rundown_called)) {
      Trace(
          kWarning, kLevelAlive,
          "RPC_ClientListen - (ClientID:%d) bClientIsDead(%d) or RundownCalled(%d) -> exit thread",
          client_id, dead ? 1 : 0, rundown_called ? 1 : 0);
      info->RundownOnce("RPC_ClientListen");
      run_loop = false;
    }
  }
  // 8. End the supervision.
  if (timer != 0) KillTimer(nullptr, timer);
  // Cleared before the thread is told to quit; the time-out trace uses it to tell a blocked listen
  // call from one that has ended.
  info->listen_running = false;
  if (alive_thread != nullptr) {
    PostThreadMessageW(alive_thread_id, WM_QUIT, 0, 0);
    // A thread that is still running keeps its own reference, so the Release below does not delete
    // info under it.
    if (WaitForSingleObject(alive_thread, kThreadStopWait) != WAIT_OBJECT_0)
      Trace(kError, kLevelAlive, "RPC_ClientListen - ClientAliveProc did not end, left running");
    CloseHandle(alive_thread);
  }
  info->Release();
  // Messages left for this thread (it serves other calls later) fail.
  while (PeekMessageW(&msg, nullptr, WM_SEND_DATA, WM_SEND_DATA, PM_REMOVE)) {
    // PeekMessageW returns WM_QUIT whatever the filter says, so the message type is checked before
    // lParam is used as a job. Setting `done` spares the senders the rest of their wait.
    if (msg.message != WM_SEND_DATA || msg.lParam == 0) continue;
    auto* job = reinterpret_cast<CSendJob*>(msg.lParam);
    job->result = kAborted;
    SetEvent(job->done);
    job->Release();
  }
  // Removes the rest, such as a late WM_TIMER or WM_QUIT, which could otherwise end the next
  // listen call served by this thread.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  // 9. and 10.
  SetEvent(d->listen_ended);
  Trace(kInfo, kLevelConnection,
        "RPC_ClientListen - thread for Client:'%s'(ClientID:%d) exited with error_status_t(0x%08X)",
        rpcpal::Utf8(computer_name).c_str(), client_id, status);
  *context = nullptr;
  // With the context handle set to null, the RPC runtime treats it as closed and does not run it
  // down again when the connection ends.
  return status;
}

}  // namespace palrpc::server
