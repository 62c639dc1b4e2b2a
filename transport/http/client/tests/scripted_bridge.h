// A scripted stand-in for the web bridge: a small HTTP/1.1 server on a
// loopback port, one thread per connection, that answers the provider's
// requests as the test script says. By default it behaves as the bridge
// does: a first receive GET gets a long response whose first PDU is the
// session answer (-6), a further GET (?ID=) another long response, and every
// POST is recorded (its PDU parsed) and answered 200. The test writes PDUs
// or raw bytes into the open responses, holds POST answers back, or takes
// over whole requests with a handler (challenges, errors, proxy behaviour;
// requests with an absolute target are what a proxy sees).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/types.h"

namespace haskel_test {

using Bytes = std::vector<BYTE>;

struct TlsOptions {
  std::string certificate;  // PEM files of the server
  std::string key;
  std::string client_ca;    // non-empty: a client certificate issued by it is required
};

struct Request {
  std::string client_cn;  // common name of the client certificate (TLS)
  std::string method;
  std::string target;                          // as sent (path or absolute URI)
  std::map<std::string, std::string> headers;  // names lower-case
  Bytes body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Pdu {
  int32_t code = 0;
  int32_t result = 0;
  std::vector<Bytes> entries;
  DWORD total_length = 0;
  bool crc_ok = false;
};

struct Reply {
  bool handled = false;  // false: the default bridge behaviour answers
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;
  std::string body;
};

Bytes BuildPdu(int32_t code, const std::vector<Bytes>& entries, int32_t result = 0);
bool ParsePdu(const Bytes& bytes, Pdu* pdu);
Bytes Text(const std::string& s);

class ScriptedBridge {
 public:
  static constexpr BYTE kSessionId[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
  static constexpr const char* kSessionText = "4433221188776655ccbbaa9901ffeedd";

  ScriptedBridge();
  explicit ScriptedBridge(const TlsOptions& tls);
  ~ScriptedBridge();
  // TLS handshakes that failed so far.
  int FailedHandshakes();

  WORD Port() const { return port_; }
  // "http://127.0.0.1:<port>/" followed by `rest`.
  std::u16string Url(const std::string& rest = "") const;

  // Takes over requests for which it answers handled = true.
  void SetHandler(std::function<Reply(const Request&)> handler);
  // Whether a first receive GET gets the session answer at once.
  void SetSendSessionOpen(bool send) { send_session_open_ = send; }
  // While held, POSTs are recorded but answered only on release.
  void HoldPosts(bool hold);

  // Long responses opened so far (index 0 is the first receive).
  bool WaitStreams(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Write(size_t stream, const Bytes& bytes);
  void CloseStream(size_t stream);

  bool WaitPosts(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Pdu> Posts();
  std::vector<Request> Requests();
  bool WaitRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Stream {
    int fd = -1;
    void* ssl = nullptr;
    bool open = false;
  };
  void Start();
  void Accept();
  void Serve(int fd);
  void ServeRequests(int fd, void* ssl, const std::string& client_cn);
  bool ReadRequest(int fd, void* ssl, std::string& pending, Request* request);
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout);

  int listen_fd_ = -1;
  void* tls_ = nullptr;  // SSL_CTX*
  int failed_handshakes_ = 0;
  WORD port_ = 0;
  std::thread acceptor_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool hold_posts_ = false;
  bool send_session_open_ = true;
  std::function<Reply(const Request&)> handler_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<Stream> streams_;
  std::vector<Pdu> posts_;
  std::vector<Request> requests_;
};

}  // namespace haskel_test
