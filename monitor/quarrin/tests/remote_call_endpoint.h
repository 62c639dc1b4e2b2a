// A stand-in for the remote-call endpoint of a computer (outside this
// system), on the RPC server library: "<OPENFILE>" is answered with fixed
// file times, "<READFILE>" with the bytes FROM, COUNT of them, of the named
// file of this computer (read piece by piece), any other text with
// "<Done>" and the text, status 7. Shared by the tests and the benchmark.
// It keeps the client and FROM of each read; a test can make the answer of
// one position wait until a read from a later position has been answered
// or a bound has passed: the wrapper runs this object's handlers one at a
// time under its critical section, so a later read reaches it only after
// the held one, unless it came first.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "commlib/rpc_server_w.h"
#include "monitor/quarrin/tests/test_text.h"
#include "platform/oleaut/bstr.h"

namespace quarrin::test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Between(const std::u16string& text, const std::u16string& open,
                           const std::u16string& close) {
  const size_t a = text.find(open);
  if (a == std::u16string::npos) return {};
  const size_t b = text.find(close, a + open.size());
  return b == std::u16string::npos ? std::string()
                                   : Narrow(text.substr(a + open.size(), b - a - open.size()));
}

class FakeRemoteCallEndpoint : public CRPCServerW {
 public:
  ~FakeRemoteCallEndpoint() override { stopServer(); }
  // Optional: told every text request (on the server's threads).
  std::function<void(const std::u16string&)> heard;

  // The reads so far as "<client>:<from>" in the order they came, and
  // whether a held answer waited out its bound; both then start afresh.
  std::string TakeReads() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string said = m_timedOut ? "timed-out" : "in-time";
    for (const auto& [client, from] : m_reads)
      said += " " + std::to_string(client) + ":" + std::to_string(from);
    m_reads.clear();
    m_timedOut = false;
    return said;
  }
  void HoldFrom(size_t from, std::chrono::milliseconds bound) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_holdFrom = from;
    m_holdBound = bound;
    m_released = false;
  }

  int onReceiveString(uint16_t, uint32_t, BSTR text, BSTR* reply) override {
    const std::u16string request(text, SysStringLen(text));
    if (heard) heard(request);
    SysFreeString(*reply);
    if (request.rfind(u"<OPENFILE>", 0) == 0) {
      *reply = SysAllocString(
          u"<OPENFILE><FILETIME><LastWrite><high>30000002</high><low>3</low></LastWrite></"
          u"FILETIME></OPENFILE>");
      return 1;
    }
    *m_pStatus = 7;
    *reply = SysAllocString((u"<Done>" + request + u"</Done>").c_str());
    return 1;
  }
  int onReceiveData(uint16_t client, uint32_t, const void* data, uint32_t, void** reply,
                    uint32_t* reply_length) override {
    const std::u16string request(static_cast<const WCHAR*>(data));
    const std::string name = Between(request, u"<FILE>", u"</FILE>");
    const size_t from = std::strtoul(Between(request, u"<FROM>", u"</FROM>").c_str(), nullptr, 10);
    const size_t count =
        std::strtoul(Between(request, u"<COUNT>", u"</COUNT>").c_str(), nullptr, 10);
    {
      std::unique_lock<std::mutex> hold(m_lock);
      m_reads.emplace_back(client, from);
      if (from == m_holdFrom &&
          !m_changed.wait_for(hold, m_holdBound, [this] { return m_released; }))
        m_timedOut = true;
    }
    // Read straight into the reply block, as a file server would.
    *reply = MemAlloc(static_cast<uint32_t>(count == 0 ? 1 : count));
    size_t n = 0;
    const int file = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    while (file >= 0 && n < count) {
      const ssize_t got = ::pread(file, static_cast<char*>(*reply) + n, count - n,
                                  static_cast<off_t>(from + n));
      if (got <= 0) break;
      n += static_cast<size_t>(got);
    }
    if (file >= 0) ::close(file);
    *reply_length = static_cast<uint32_t>(n);
    if (from > m_holdFrom) {
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = true;
      }
      m_changed.notify_all();
    }
    return 1;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::pair<uint16_t, size_t>> m_reads;
  std::atomic<size_t> m_holdFrom{SIZE_MAX};
  std::chrono::milliseconds m_holdBound{0};
  bool m_released = false;
  bool m_timedOut = false;
};

}  // namespace quarrin::test
