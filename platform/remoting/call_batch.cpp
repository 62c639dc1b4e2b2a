#include "platform/remoting/call_batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/remoting/exporter_internal.h"

namespace zyl::platform::remoting {

struct DeferredCalls {
  struct Call {
    std::shared_ptr<Connection> connection;
    std::uint64_t id = 0;
    std::unique_ptr<Connection::Pending> pending;
    const WireMethod* method = nullptr;
    bool given = false;  // Next gave its answer
  };
  std::condition_variable answered;  // the condition of every call's Pending
  std::vector<Call> calls;           // in the order sent
  // Frames made and not yet written, by connection (written together).
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>> unwritten;
  std::size_t first_open = 0;        // the calls before it were all given
  std::size_t open = 0;
  bool took = false;  // the present Send's call was sent to be answered later
};

thread_local DeferredCalls* t_deferring = nullptr;

namespace {

// Frames a batch writes at the most before it writes them (a few hundred
// calls' worth).
constexpr size_t kWriteBytes = 32 * 1024;

void WriteFrames(std::pair<std::shared_ptr<Connection>, std::string>* frames) {
  if (!frames->second.empty() && !frames->first->SendFrames(frames->second)) frames->first->Fail();
  frames->second.clear();
}

}  // namespace

HRESULT DeferCall(const std::shared_ptr<Connection>& c, const WireMethod& m, const std::string& body) {
  DeferredCalls* batch = t_deferring;
  t_deferring = nullptr;  // a call nested in this one runs as usual
  auto pending = std::make_unique<Connection::Pending>();
  pending->cv = &batch->answered;
  auto frames = std::find_if(batch->unwritten.begin(), batch->unwritten.end(),
                             [&c](const auto& entry) { return entry.first == c; });
  if (frames == batch->unwritten.end()) frames = batch->unwritten.insert(frames, {c, std::string()});
  const std::uint64_t id = c->Begin(kCall, body, pending.get(), &frames->second);
  if (id == 0) return RPC_E_DISCONNECTED;
  if (frames->second.size() >= kWriteBytes) WriteFrames(&*frames);
  DeferredCalls::Call call;
  call.connection = c;
  call.id = id;
  call.pending = std::move(pending);
  call.method = &m;
  batch->calls.push_back(std::move(call));
  ++batch->open;
  batch->took = true;
  return S_OK;
}

}  // namespace zyl::platform::remoting

namespace zyl::platform {

using remoting::DeferredCalls;

CallBatch::CallBatch() : calls_(std::make_unique<DeferredCalls>()) {}

CallBatch::~CallBatch() {
  std::size_t index;
  HRESULT hr;
  while (Next(&index, &hr)) {
  }
}

bool CallBatch::Send(const std::function<HRESULT()>& call, HRESULT* hr) {
  calls_->took = false;
  DeferredCalls* outer = remoting::t_deferring;
  // Past kMaxOutstanding the call runs as usual: the answers the owner
  // writes meanwhile must fit this side's socket buffer.
  remoting::t_deferring = calls_->open < kMaxOutstanding ? calls_.get() : nullptr;
  *hr = call();
  remoting::t_deferring = outer;
  return calls_->took;
}

std::size_t CallBatch::outstanding() const { return calls_->open; }

bool CallBatch::Next(std::size_t* index, HRESULT* hr) {
  DeferredCalls& d = *calls_;
  for (auto& frames : d.unwritten) remoting::WriteFrames(&frames);
  d.unwritten.clear();
  while (d.first_open < d.calls.size() && d.calls[d.first_open].given) ++d.first_open;
  if (d.first_open == d.calls.size()) return false;
  remoting::Connection* c = d.calls[d.first_open].connection.get();
  std::size_t found = d.first_open;
  // Asked with the connection's lock held, which guards the Pending.
  c->Await(&d.answered, [&] {
    for (std::size_t i = d.first_open; i < d.calls.size(); ++i) {
      const DeferredCalls::Call& call = d.calls[i];
      if (!call.given && call.connection.get() == c && call.pending->done) {
        found = i;
        return true;
      }
    }
    return false;
  });
  DeferredCalls::Call& call = d.calls[found];
  std::string answer;
  HRESULT result = c->Collect(call.id, call.pending.get(), &answer);
  if (SUCCEEDED(result)) {
    remoting::ConnectionRefs refs(c->peer().pid);
    result = remoting::ReadCallAnswer(*call.method, nullptr, c, &refs, answer);
  }
  call.given = true;
  call.pending.reset();
  call.connection.reset();
  --d.open;
  *index = found;
  *hr = result;
  return true;
}

}  // namespace zyl::platform
