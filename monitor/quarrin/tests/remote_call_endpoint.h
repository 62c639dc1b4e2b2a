// A stand-in for the remote-call endpoint of a computer (outside this
// system), on the RPC server library: "<OPENFILE>" is answered with fixed
// file times, "<READFILE>" with the bytes FROM, COUNT of them, of the named
// file of this computer (read piece by piece), any other text with
// "<Done>" and the text, status 7. Shared by the tests and the benchmark.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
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
  int onReceiveData(uint16_t, uint32_t, const void* data, uint32_t, void** reply,
                    uint32_t* reply_length) override {
    const std::u16string request(static_cast<const WCHAR*>(data));
    const std::string name = Between(request, u"<FILE>", u"</FILE>");
    const size_t from = std::strtoul(Between(request, u"<FROM>", u"</FROM>").c_str(), nullptr, 10);
    const size_t count =
        std::strtoul(Between(request, u"<COUNT>", u"</COUNT>").c_str(), nullptr, 10);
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
    return 1;
  }
};

}  // namespace quarrin::test
