/*
 * Sends messages to one connected client from a thread of its own. Send2Client only queues;
 * Core::Run takes the messages in order, encodes them for the client's version and sends them
 * through the RPC server. Queue, flags and name are guarded by the core's lock, while version and
 * last state are atomic. The destructor asks the thread to quit and either joins it or leaves it
 * to finish with its own reference to the core.
 */
#include "redundancy/control/mc_map.h"

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "common/base/diagnosis_base.h"
#include "platform/base/utf.h"
#include "redundancy/control/telegram/telegram_codec.h"
#include "redundancy/rpc/diagnosis_line.h"
#include "redundancy/rpc/rpc_server_dll.h"

namespace zyl::redundancy {

namespace {

// Process-wide: a change applies to every entry destroyed afterwards.
std::atomic<DWORD> g_thread_wait_ms{10000};

struct Queued {
  OutMessage message;
  bool remember_state = false;
};

}  // namespace

bool EncodeOutMessage(const OutMessage& message, bool current_form, std::vector<BYTE>* out) {
  if (!message.is_text) {
    *out = message.raw;
    return true;
  }
  return SUCCEEDED(EncodeForPeer(message.text.c_str(), out, current_form));
}

// State shared by the entry and its send thread. The server, diagnosis and client fields are set
// before the thread starts and not changed later, so the thread reads them without the lock.
struct CMCMap::Core {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Queued> queue;
  bool quit = false;
  bool done = false;
  std::u16string name;
  std::atomic<DWORD> version{0};
  std::atomic<int> last_state{-1};
  std::shared_ptr<CRPCServerDLL> server;
  CDiagnosisBase* diagnosis = nullptr;
  DWORD client = 0;

  // The format attribute counts the implicit this as argument 1, so the format is argument 2 and
  // the values start at 3.
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    VTraceDiagnosisLine(diagnosis, 64, format, args);
    va_end(args);
  }

  void Run();
};

void CMCMap::Core::Run() {
  {
    std::lock_guard<std::mutex> hold(lock);
    Trace("CMCMap::Send2ClientThread - starting for MC[%s:ClieID:%u]...",
          zyl::platform::Utf16ToUtf8Lossy(name).c_str(), client);
  }
  for (;;) {
    Queued item;
    std::string who;
    {
      std::unique_lock<std::mutex> hold(lock);
      wake.wait(hold, [this] { return quit || !queue.empty(); });
      // Unlike a drained queue, quitting drops the messages that are still waiting, so that the
      // destructor waits for at most the one being sent.
      if (quit) break;
      item = std::move(queue.front());
      queue.pop_front();
      who = zyl::platform::Utf16ToUtf8Lossy(name);
    }
    std::vector<BYTE> bytes;
    BOOL sent = FALSE;
    // Encoding and sending run without the lock, so Send2Client and the name accessors do not wait
    // for a slow client. The version is read for each message, so a change also applies to texts
    // that were queued earlier.
    if (EncodeOutMessage(item.message, version.load() > kVersionWithUnicodeTelegrams, &bytes)) {
      RPCDataRecord record{item.message.kind, static_cast<DWORD>(bytes.size()), bytes.data()};
      sent = server->SendData(&record, client, 1);
    }
    if (sent && item.message.kind == 0 && item.remember_state && !item.message.text.empty()) {
      // Only a leading digit counts: a text starting with 3 makes last_state 3, while any other
      // first character leaves the former state in place.
      const char16_t digit = item.message.text[0];
      if (digit >= u'0' && digit <= u'9') last_state = digit - u'0';
    }
    // Successful version queries are not traced; failed ones are.
    if (sent && item.message.kind == 2) continue;
    std::string shown = item.message.kind == 2
                            ? std::string("RPC_IS_MC_VERSION")
                            : zyl::platform::Utf16ToUtf8Lossy(item.message.text);
    if (shown.size() > 27) shown = shown.substr(0, 27) + "...";
    Trace("CMCMap::Send2ClientThread - WM_RPC_SEND2CLIENT MC[%s:ClieID:%u]:%s, \"%s\"",
          who.c_str(), client, sent ? "OK" : "FAILED", shown.c_str());
  }
  std::lock_guard<std::mutex> hold(lock);
  // Set under the lock as the thread's last use of shared state, so the join in the destructor
  // waits only for the thread to return.
  done = true;
  wake.notify_all();
}

CMCMap::CMCMap(std::shared_ptr<CRPCServerDLL> server, CDiagnosisBase* diagnosis, DWORD client,
               const std::u16string& name)
    : client_(client), core_(std::make_shared<Core>()) {
  core_->server = std::move(server);
  core_->diagnosis = diagnosis;
  core_->client = client;
  core_->name = name.substr(0, kMultiClientNameMax);
  // The thread holds the core (and through it the wrapper) for as long as it runs.
  thread_ = std::thread([core = core_] { core->Run(); });
}

CMCMap::~CMCMap() {
  std::unique_lock<std::mutex> hold(core_->lock);
  core_->quit = true;
  core_->wake.notify_all();
  // The wait releases the lock, which the thread needs in order to see quit and to set done.
  const bool ended = core_->wake.wait_for(hold, std::chrono::milliseconds(g_thread_wait_ms.load()),
                                          [this] { return core_->done; });
  if (!ended)
    core_->Trace("CMCMap d'tor - TIMEOUT (%us) quitting Send2ClientThread [ClieID:%u] - left to "
                 "end on its own", g_thread_wait_ms.load() / 1000, client_);
  hold.unlock();
  if (ended)
    thread_.join();
  else
    thread_.detach();
}

bool CMCMap::Send2Client(OutMessage message, bool remember_state) {
  std::lock_guard<std::mutex> hold(core_->lock);
  // True means only that the message was queued; a failed send shows up in the trace and in an
  // unchanged last_state.
  if (core_->quit) return false;
  core_->queue.push_back(Queued{std::move(message), remember_state});
  core_->wake.notify_all();
  return true;
}

std::u16string CMCMap::name() const {
  std::lock_guard<std::mutex> hold(core_->lock);
  return core_->name;
}

void CMCMap::set_name(const std::u16string& name) {
  std::lock_guard<std::mutex> hold(core_->lock);
  core_->name = name.substr(0, kMultiClientNameMax);
}

DWORD CMCMap::version() const { return core_->version.load(); }
void CMCMap::set_version(DWORD version) { core_->version = version; }
int CMCMap::last_state() const { return core_->last_state.load(); }
void CMCMap::set_thread_wait_ms_for_tests(DWORD ms) { g_thread_wait_ms = ms; }

}  // namespace zyl::redundancy
