// A stand-in for the RPC client of a remote file: answers "<OPENFILE>" with
// fixed file times and "<READFILE>" with the bytes of `content` from FROM,
// COUNT of them (or `extra` more when the test wants an endpoint that
// answers more than it was asked), or fails a read when the test says so.
// Records every request.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commlib/rpc_client_w.h"
#include "platform/oleaut/bstr.h"

namespace quarrin::test {

struct FakeEndpoint {
  std::string content;
  uint32_t extra = 0;
  bool refuse_connect = false;
  // Reads answered before the transport fails (0: never fails).
  int reads_before_failure = 0;
  std::vector<std::u16string> requests;
  std::u16string host;
};

class FakeEndpointClient : public CRPCClientW {
 public:
  explicit FakeEndpointClient(FakeEndpoint* endpoint) : m_endpoint(endpoint) {}
  int Connect(const WCHAR*, const WCHAR* server, const WCHAR*) override {
    m_endpoint->host = server;
    m_connection = m_endpoint->refuse_connect ? 0 : 1;
    return m_connection != 0;
  }
  int Disconnect() override {
    m_connection = 0;
    return 1;
  }
  int SendString(uint32_t, const WCHAR* text, BSTR* reply) override {
    m_endpoint->requests.push_back(text);
    *reply = SysAllocString(
        u"<OPENFILE><FILETIME><Creation><high>30000000</high><low>1</low></Creation>"
        u"<LastAccess><high>30000001</high><low>2</low></LastAccess>"
        u"<LastWrite><high>30000002</high><low>3</low></LastWrite></FILETIME></OPENFILE>");
    return 1;
  }
  int SendData(uint32_t, const void* data, int, void** reply, uint32_t* reply_length) override {
    const std::u16string text(static_cast<const WCHAR*>(data));
    m_endpoint->requests.push_back(text);
    if (m_endpoint->reads_before_failure > 0 && --m_endpoint->reads_before_failure == 0) return 0;
    const uint32_t from = Number(text, u"<FROM>"), count = Number(text, u"<COUNT>");
    const std::string& c = m_endpoint->content;
    const size_t start = from < c.size() ? from : c.size();
    size_t n = c.size() - start;
    if (n > 0 && n > count + m_endpoint->extra) n = count + m_endpoint->extra;
    *reply = MemAlloc(static_cast<uint32_t>(n == 0 ? 1 : n));
    if (n > 0) std::memcpy(*reply, c.data() + start, n);
    *reply_length = static_cast<uint32_t>(n);
    return 1;
  }

 private:
  static uint32_t Number(const std::u16string& text, const std::u16string& tag) {
    const size_t at = text.find(tag);
    if (at == std::u16string::npos) return 0;
    return static_cast<uint32_t>(
        std::strtoul(std::string(text.begin() + at + tag.size(), text.end()).c_str(), nullptr, 10));
  }
  FakeEndpoint* m_endpoint;
};

}  // namespace quarrin::test
