// A stand-in for the RPC client of a remote file: answers "<OPENFILE>" with
// fixed file times and "<READFILE>" with the bytes of `content` from FROM,
// COUNT of them (or `extra` more when the test wants an endpoint that
// answers more than it was asked), or fails a read when the test says so.
// Records every request with the connection it came on (1 for the first
// connection made, 2 for the next ...), and the order of the read answers.
//
// The connections of one copy call it from several threads: the lock
// guards everything but the settings, which the test makes before the copy.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commlib/rpc_client_w.h"
#include "platform/oleaut/bstr.h"

namespace quarrin::test {

inline constexpr uint32_t kNoPosition = std::numeric_limits<uint32_t>::max();

struct FakeEndpoint {
  // Settings.
  std::string content;
  uint32_t extra = 0;
  bool refuse_connect = false;
  // Every connection after the first is refused.
  bool refuse_further = false;
  // The read from this position fails.
  uint32_t fail_from = kNoPosition;
  // The answer of the read from this position waits until Release() (at
  // most 20 s), or, with `release_on_later`, until a read from a later
  // position has been answered.
  uint32_t hold_from = kNoPosition;
  bool release_on_later = false;

  // Record.
  std::mutex lock;
  std::condition_variable changed;
  struct Request {
    int connection;
    std::u16string text;
  };
  std::vector<Request> requests;
  // FROM of each read answer, in the order they were given.
  std::vector<uint32_t> answered;
  int connections = 0;
  int open = 0;
  bool released = false;
  bool hold_timed_out = false;
  // A connection was sent a request while one of its own was unanswered.
  bool overlapped = false;
  std::u16string host;

  void Release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    changed.notify_all();
  }
  // Back to the settings of a fresh endpoint, nothing recorded.
  void Reset() {
    content.clear();
    extra = 0;
    refuse_connect = refuse_further = release_on_later = false;
    fail_from = hold_from = kNoPosition;
    requests.clear();
    answered.clear();
    connections = open = 0;
    released = hold_timed_out = overlapped = false;
    host.clear();
  }
};

inline uint32_t NumberAfter(const std::u16string& text, const std::u16string& tag) {
  const size_t at = text.find(tag);
  if (at == std::u16string::npos) return 0;
  return static_cast<uint32_t>(
      std::strtoul(std::string(text.begin() + at + tag.size(), text.end()).c_str(), nullptr, 10));
}

class FakeEndpointClient : public CRPCClientW {
 public:
  explicit FakeEndpointClient(FakeEndpoint* endpoint) : m_endpoint(endpoint) {}
  ~FakeEndpointClient() override { FakeEndpointClient::Disconnect(); }
  int Connect(const WCHAR*, const WCHAR* server, const WCHAR*) override {
    std::lock_guard<std::mutex> hold(m_endpoint->lock);
    m_endpoint->host = server;
    const bool refused =
        m_endpoint->refuse_connect || (m_endpoint->refuse_further && m_endpoint->connections > 0);
    if (refused) return 0;
    m_id = ++m_endpoint->connections;
    ++m_endpoint->open;
    m_connection = 1;
    return 1;
  }
  int Disconnect() override {
    if (m_connection.exchange(0) == 0) return 0;
    std::lock_guard<std::mutex> hold(m_endpoint->lock);
    --m_endpoint->open;
    return 1;
  }
  int SendString(uint32_t, const WCHAR* text, BSTR* reply) override {
    std::lock_guard<std::mutex> hold(m_endpoint->lock);
    m_endpoint->requests.push_back({m_id, text});
    *reply = SysAllocString(
        u"<OPENFILE><FILETIME><Creation><high>30000000</high><low>1</low></Creation>"
        u"<LastAccess><high>30000001</high><low>2</low></LastAccess>"
        u"<LastWrite><high>30000002</high><low>3</low></LastWrite></FILETIME></OPENFILE>");
    return 1;
  }
  int SendData(uint32_t, const void* data, int, void** reply, uint32_t* reply_length) override {
    const std::u16string text(static_cast<const WCHAR*>(data));
    const uint32_t from = NumberAfter(text, u"<FROM>"), count = NumberAfter(text, u"<COUNT>");
    // Counted before the lock, which would otherwise keep two calls apart.
    const bool overlapping = m_inside.fetch_add(1) > 0;
    struct Leave {
      std::atomic<int>* inside;
      ~Leave() { inside->fetch_sub(1); }
    } leave{&m_inside};
    FakeEndpoint& e = *m_endpoint;
    std::unique_lock<std::mutex> hold(e.lock);
    e.requests.push_back({m_id, text});
    if (overlapping) e.overlapped = true;
    if (from == e.fail_from) return 0;
    if (from == e.hold_from &&
        !e.changed.wait_for(hold, std::chrono::seconds(20), [&e] { return e.released; }))
      e.hold_timed_out = true;
    const std::string& c = e.content;
    const size_t start = from < c.size() ? from : c.size();
    size_t n = c.size() - start;
    if (n > 0 && n > count + e.extra) n = count + e.extra;
    *reply = MemAlloc(static_cast<uint32_t>(n == 0 ? 1 : n));
    if (n > 0) std::memcpy(*reply, c.data() + start, n);
    *reply_length = static_cast<uint32_t>(n);
    e.answered.push_back(from);
    if (e.release_on_later && e.hold_from != kNoPosition && from > e.hold_from) {
      e.released = true;
      e.changed.notify_all();
    }
    return 1;
  }

 private:
  FakeEndpoint* m_endpoint;
  int m_id = 0;
  std::atomic<int> m_inside{0};
};

}  // namespace quarrin::test
