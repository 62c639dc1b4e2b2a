#include "platform/remoting/call_batch.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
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
  std::size_t first_open = 0;        // the calls before it were all given
  std::size_t open = 0;
  bool took = false;  // the present Send's call was sent to be answered later
};

thread_local DeferredCalls* t_deferring = nullptr;

HRESULT DeferCall(const std::shared_ptr<Connection>& c, const WireMethod& m, const std::string& body) {
  DeferredCalls* batch = t_deferring;
  t_deferring = nullptr;  // a call nested in this one runs as usual
  auto pending = std::make_unique<Connection::Pending>();
  pending->cv = &batch->answered;
  const std::uint64_t id = c->Begin(kCall, body, pending.get());
  if (id == 0) return RPC_E_DISCONNECTED;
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
  remoting::t_deferring = calls_.get();
  *hr = call();
  remoting::t_deferring = outer;
  return calls_->took;
}

std::size_t CallBatch::outstanding() const { return calls_->open; }

bool CallBatch::Next(std::size_t* index, HRESULT* hr) {
  DeferredCalls& d = *calls_;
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
