/*
 * Plays the server for provider tests on a loopback port, in plain HTTP or TLS. Accept gives each
 * connection a thread, on which Serve does the handshake and ServeRequests answers until the
 * connection ends. A request is recorded and offered to the test's handler first; if that
 * declines, a receive GET becomes an open stream for Write, a POST is parsed and kept, and the
 * rest get a 404. One lock guards the lists and flags shared with the test, and the condition
 * variable wakes the Wait functions when they change.
 */
#include "transport/http/client/tests/scripted_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>

#include "transport/http/pdu/crc32_msb.h"

namespace haskel_test {

namespace {

// Writes the low byte first: 0x01020304 becomes 04 03 02 01. The four bytes must already exist in
// the buffer.
void StoreU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}
// The top byte is widened before its shift, since 0x80 or more shifted by 24 does not fit a signed
// int.
uint32_t LoadU32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

bool SendAll(int fd, void* ssl, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished
    // client into an error return; otherwise SIGPIPE could end the test process.
    const ssize_t n = ssl != nullptr ? SSL_write(static_cast<SSL*>(ssl), p, static_cast<int>(size))
                                     : ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Written here independently of the provider's classes, as a peer would.
Bytes BuildPdu(int32_t code, const std::vector<Bytes>& entries, int32_t result) {
  // Each entry is a 4-byte length followed by its bytes. Entries "ab" and "" give a body of 4 + 2
  // + 4 = 10 bytes and a PDU of 38.
  Bytes body;
  for (const auto& e : entries) {
    const size_t at = body.size();
    body.resize(at + 4);
    StoreU32(body, at, static_cast<uint32_t>(e.size()));
    body.insert(body.end(), e.begin(), e.end());
  }
  // Bytes 0 to 3 and 8 to 11 of the header are not set below and stay zero.
  Bytes pdu(28, 0);
  StoreU32(pdu, 4, static_cast<uint32_t>(code));
  StoreU32(pdu, 12, static_cast<uint32_t>(body.size()));
  StoreU32(pdu, 16, static_cast<uint32_t>(result));
  StoreU32(pdu, 20, static_cast<uint32_t>(entries.size()));
  // Covers the 24 bytes before it, so the other fields must be complete by now. It is stored high
  // byte first, unlike them, so that the sum over all 28 bytes comes to 0, as ParsePdu expects.
  const uint32_t crc = Crc32Msb(pdu.data(), 24);
  pdu[24] = static_cast<BYTE>(crc >> 24);
  pdu[25] = static_cast<BYTE>(crc >> 16);
  pdu[26] = static_cast<BYTE>(crc >> 8);
  pdu[27] = static_cast<BYTE>(crc);
  pdu.insert(pdu.end(), body.begin(), body.end());
  return pdu;
}

bool ParsePdu(const Bytes& bytes, Pdu* pdu) {
  if (bytes.size() < 28) return false;
  pdu->code = static_cast<int32_t>(LoadU32(&bytes[4]));
  pdu->result = static_cast<int32_t>(LoadU32(&bytes[16]));
  // A wrong checksum is only noted here and does not make the parse fail.
  pdu->crc_ok = Crc32Msb(bytes.data(), 28) == 0;
  const uint32_t body_length = LoadU32(&bytes[12]);
  const uint32_t count = LoadU32(&bytes[20]);
  pdu->total_length = static_cast<DWORD>(bytes.size());
  // The sum is done in 64 bits, so a huge body length cannot wrap around and match by chance.
  if (bytes.size() != 28ull + body_length) return false;
  size_t at = 28;
  for (uint32_t i = 0; i < count; ++i) {
    // Both the length field and the entry are checked against the end before they are read. With
    // the 38-byte example the position goes 28, 32, 34, 38.
    if (at + 4 > bytes.size()) return false;
    const uint32_t n = LoadU32(&bytes[at]);
    at += 4;
    if (at + n > bytes.size()) return false;
    pdu->entries.emplace_back(bytes.begin() + at, bytes.begin() + at + n);
    at += n;
  }
  // Bytes left over after the last entry also count as a failure.
  return at == bytes.size();
}

ScriptedBridge::ScriptedBridge() { Start(); }

ScriptedBridge::ScriptedBridge(const TlsOptions& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, tls.certificate.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM);
  if (!tls.client_ca.empty()) {
    SSL_CTX_load_verify_locations(ctx, tls.client_ca.c_str(), nullptr);
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  // Set before Start, because the connection threads read it without the lock.
  tls_ = ctx;
  Start();
}

int ScriptedBridge::FailedHandshakes() {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_handshakes_;
}

void ScriptedBridge::Start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, so test processes can run side by side; getsockname
  // below finds out which it was.
  a.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

ScriptedBridge::~ScriptedBridge() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    hold_posts_ = false;
    // Shutdown wakes threads blocked on these sockets but keeps the descriptor numbers taken. They
    // are closed only after the joins, so no worker can touch a number that has been reused.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the workers are collected, as only the acceptor adds to that list.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Taken out under the lock and joined without it, because a worker may need the lock to
    // finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

std::u16string ScriptedBridge::Url(const std::string& rest) const {
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/" + rest;
  return std::u16string(url.begin(), url.end());
}

void ScriptedBridge::SetHandler(std::function<Reply(const Request&)> handler) {
  std::lock_guard<std::mutex> hold(lock_);
  handler_ = std::move(handler);
}

void ScriptedBridge::HoldPosts(bool hold_posts) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    hold_posts_ = hold_posts;
  }
  changed_.notify_all();
}

template <typename Pred>
bool ScriptedBridge::WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  // The predicate runs with the lock held and can read the lists directly. It looks at totals
  // since the start, so earlier arrivals count too.
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, timeout, pred);
}

bool ScriptedBridge::WaitStreams(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return streams_.size() >= count; }, timeout);
}

bool ScriptedBridge::WaitPosts(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return posts_.size() >= count; }, timeout);
}

bool ScriptedBridge::WaitRequests(size_t count, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return requests_.size() >= count; }, timeout);
}

std::vector<Pdu> ScriptedBridge::Posts() {
  std::lock_guard<std::mutex> hold(lock_);
  return posts_;
}

std::vector<Request> ScriptedBridge::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

bool ScriptedBridge::Write(size_t stream, const Bytes& bytes) {
  int fd;
  void* ssl;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stream >= streams_.size() || !streams_[stream].open) return false;
    fd = streams_[stream].fd;
    ssl = streams_[stream].ssl;
  }
  // Sent outside the lock, so a client that reads slowly does not block the other connections or
  // the Wait functions.
  return SendAll(fd, ssl, bytes.data(), bytes.size());
}

void ScriptedBridge::CloseStream(size_t stream) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stream < streams_.size() && streams_[stream].open) {
    streams_[stream].open = false;
    ::shutdown(streams_[stream].fd, SHUT_RDWR);
  }
  // A TLS stream's thread sleeps on this condition and needs the notify; a plain one sits in recv
  // and is woken by the shutdown.
  changed_.notify_all();
}

void ScriptedBridge::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Also the normal way out: the destructor's shutdown of the listening socket makes accept
    // fail.
    if (fd < 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    // A connection accepted after the destructor went through the list would miss its shutdown,
    // and its worker could block the join.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool ScriptedBridge::ReadRequest(int fd, void* ssl, std::string& pending, Request* request) {
  auto fill = [&]() {
    char buffer[65536];
    const ssize_t n = ssl != nullptr ? SSL_read(static_cast<SSL*>(ssl), buffer, sizeof buffer)
                                     : ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
    return true;
  };
  // One read can bring the end of this request and the start of the next. The surplus stays in
  // pending, which the caller keeps for the whole connection.
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  request->method = first.substr(0, sp1);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which leaves 6 - 3 - 1 = 2 characters for the
  // target.
  request->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (line_end != std::string::npos) {
    const size_t next = head.find("\r\n", line_end + 2);
    // line_end marks the line break before the header, hence the 2 added. The last header has no
    // break of its own, as the head was cut before the blank line, so it runs to the end.
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      // Names are stored in lower case so that a lookup does not depend on the client's spelling.
      // A repeated header replaces the earlier value.
      request->headers[Lower(line.substr(0, colon))] = line.substr(v);
    }
    line_end = next;
  }
  const size_t length = static_cast<size_t>(std::strtoul(request->Header("content-length").c_str(), nullptr, 10));
  while (pending.size() < length)
    if (!fill()) return false;
  request->body.assign(pending.begin(), pending.begin() + static_cast<long>(length));
  pending.erase(0, length);
  return true;
}

void ScriptedBridge::Serve(int fd) {
  SSL* ssl = nullptr;
  std::string client_cn;
  if (tls_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) <= 0) {
      // The socket is only shut down here; closing it is left to the destructor, which still has
      // it in its list.
      SSL_free(ssl);
      ::shutdown(fd, SHUT_RDWR);
      std::lock_guard<std::mutex> hold(lock_);
      ++failed_handshakes_;
      changed_.notify_all();
      return;
    }
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      client_cn = cn;
      X509_free(peer);
    }
  }
  ServeRequests(fd, ssl, client_cn);
  if (ssl != nullptr) SSL_free(ssl);
}

void ScriptedBridge::ServeRequests(int fd, void* ssl, const std::string& client_cn) {
  std::string pending;
  for (;;) {
    Request request;
    request.client_cn = client_cn;
    if (!ReadRequest(fd, ssl, pending, &request)) return;
    std::function<Reply(const Request&)> handler;
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request);
      // Copied so that it runs without the lock: the handler may call the bridge's own methods,
      // and SetHandler may replace it meanwhile.
      handler = handler_;
    }
    changed_.notify_all();
    Reply reply;
    if (handler) reply = handler(request);
    if (reply.handled) {
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& h : reply.headers) text += h + "\r\n";
      text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
      if (!SendAll(fd, ssl, text.data(), text.size())) return;
      continue;
    }
    const bool receive = request.method == "GET" && request.target.find("Nesbrin.dll?Connect1") != std::string::npos;
    if (receive) {
      // Announces far more than a test would write, so the client goes on reading PDUs from this
      // one response.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 262144000\r\n\r\n";
      if (!SendAll(fd, ssl, head.data(), head.size())) return;
      // A first receive has no session yet and so no ID in its target; only that one is answered
      // with a session.
      const bool first = request.target.find("?ID=") == std::string::npos;
      size_t index;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Tests name a stream by this index. It stays valid because entries are marked closed but
        // not erased.
        index = streams_.size();
        streams_.push_back({fd, ssl, true});
      }
      if (first && send_session_open_) {
        // Result 0 and one 16-byte entry: 28 + 4 + 16 = 48 bytes.
        const Bytes open = BuildPdu(-6, {Bytes(kSessionId, kSessionId + 16)});
        SendAll(fd, ssl, open.data(), open.size());
      }
      changed_.notify_all();
      if (ssl == nullptr) {
        // The response stays open; the test writes into it. Wait for the
        // client to go away (or the test to close it).
        char sink[4096];
        while (::recv(fd, sink, sizeof sink, 0) > 0) {
        }
      } else {
        // A TLS connection is not read while the test writes into it.
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stopping_ || !streams_[index].open; });
        // Marked before Serve frees the SSL object, so that a later Write is refused.
        streams_[index].open = false;
      }
      return;
    }
    if (request.method == "POST") {
      Pdu pdu;
      // A PDU that does not parse is recorded as well, with the fields read so far, so the number
      // of posts still matches the requests.
      ParsePdu(request.body, &pdu);
      {
        std::unique_lock<std::mutex> hold(lock_);
        // Recorded and announced before the hold, so WaitPosts can see a POST that is still
        // unanswered and a test can act while it is in flight.
        posts_.push_back(pdu);
        changed_.notify_all();
        // Bounded: the destructor releases held posts.
        changed_.wait_for(hold, std::chrono::seconds(30), [&] { return !hold_posts_ || stopping_; });
      }
      // This reply completes the client's POST; the loop then reads the next request from the same
      // connection.
      const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (!SendAll(fd, ssl, text.data(), text.size())) return;
      continue;
    }
    const std::string text = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    if (!SendAll(fd, ssl, text.data(), text.size())) return;
  }
}

}  // namespace haskel_test
