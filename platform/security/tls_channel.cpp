/*
 * Implements an OpenSSL source/sink BIO whose state is one Channel, reached through the BIO's data
 * pointer. Reads take the lent bytes first and the kept ones after. Writes are appended to the
 * kept bytes or, between Sink and Unsink, spread over up to three caller buffers. Lend and Sink
 * store pointers to the caller's memory, which must outlive the loan or the sink. Nothing here
 * locks, so calls on one channel must not overlap.
 */
#include "platform/security/tls_channel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zyl::platform::tls {
namespace {

constexpr size_t kMaxParts = 3;

struct Channel {
  std::vector<unsigned char> kept;  // written and not yet read: kept[read_at ..)
  size_t read_at = 0;
  const unsigned char* lent = nullptr;  // lent[0 .. lent_left) read first
  size_t lent_left = 0;
  bool sinking = false;
  SinkPart parts[kMaxParts] = {};
  size_t part_count = 0;
  size_t part = 0;  // the part being filled
  size_t filled = 0;  // bytes in it so far
  size_t sunk = 0;
  bool overflow = false;

  // Lent and kept bytes count together: 10 lent, 100 kept and 40 of those already read give 70.
  size_t Pending() const { return lent_left + (kept.size() - read_at); }
};

Channel* Of(BIO* bio) { return static_cast<Channel*>(BIO_get_data(bio)); }

int Write(BIO* bio, const char* data, int length) {
  Channel* c = Of(bio);
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t left = static_cast<size_t>(length);
  if (!c->sinking) {
    // Once all kept bytes are read, the vector restarts at its front; otherwise the read bytes
    // would pile up before read_at.
    if (c->read_at == c->kept.size()) {
      c->kept.clear();
      c->read_at = 0;
    }
    c->kept.insert(c->kept.end(), bytes, bytes + left);
    return length;
  }
  // Counts the bytes offered, also those that find no room, so Unsink can return more than the
  // parts hold.
  c->sunk += left;
  while (left != 0 && c->part < c->part_count) {
    SinkPart& p = c->parts[c->part];
    // With rooms of 13, 100 and 16, one write of 129 bytes fills the three in turn; a later write
    // resumes at `part` and `filled`.
    if (c->filled == p.room) {  // full (or without room): on to the next
      ++c->part;
      c->filled = 0;
      continue;
    }
    const size_t n = std::min(left, p.room - c->filled);
    std::memcpy(p.at + c->filled, bytes, n);
    bytes += n;
    left -= n;
    c->filled += n;
  }
  if (left != 0) c->overflow = true;
  return length;
}

int Read(BIO* bio, char* out, int length) {
  Channel* c = Of(bio);
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  size_t want = static_cast<size_t>(length);
  size_t got = 0;
  if (c->lent_left != 0) {
    const size_t n = std::min(want, c->lent_left);
    std::memcpy(out, c->lent, n);
    c->lent += n;
    c->lent_left -= n;
    got = n;
  }
  if (got < want && c->read_at < c->kept.size()) {
    const size_t n = std::min(want - got, c->kept.size() - c->read_at);
    std::memcpy(out + got, c->kept.data() + c->read_at, n);
    c->read_at += n;
    got += n;
  }
  if (got == 0) {
    // The retry flag is what makes SSL_get_error report WANT_READ; a bare -1 would count as a
    // failure.
    BIO_set_retry_read(bio);  // nothing yet: the session waits for more
    return -1;
  }
  return static_cast<int>(got);
}

long Control(BIO* bio, int command, long, void*) {
  Channel* c = Of(bio);
  switch (command) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(c->Pending());
    case BIO_CTRL_EOF:
      return c->Pending() == 0;
    case BIO_CTRL_RESET:
      c->kept.clear();
      c->read_at = 0;
      c->lent = nullptr;
      c->lent_left = 0;
      return 1;
    case BIO_CTRL_WPENDING:
      return 0;
    // The library flushes its output BIO during a handshake and takes a result of 0 or less as a
    // failure. Written bytes are already in place, so there is nothing to do.
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int Create(BIO* bio) {
  BIO_set_data(bio, new Channel());
  BIO_set_init(bio, 1);
  return 1;
}

int Destroy(BIO* bio) {
  delete Of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* Method() {
  // Built once for the process. A null result is kept as well, so NewChannel then goes on
  // returning null.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls channel");
    if (m != nullptr) {
      BIO_meth_set_write(m, Write);
      BIO_meth_set_read(m, Read);
      BIO_meth_set_ctrl(m, Control);
      BIO_meth_set_create(m, Create);
      BIO_meth_set_destroy(m, Destroy);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewChannel() {
  BIO_METHOD* method = Method();
  return method != nullptr ? BIO_new(method) : nullptr;
}

void Lend(BIO* channel, const unsigned char* bytes, size_t length) {
  Channel* c = Of(channel);
  c->lent = bytes;
  c->lent_left = length;
}

size_t Reclaim(BIO* channel) {
  Channel* c = Of(channel);
  const size_t left = c->lent_left;
  c->lent = nullptr;
  c->lent_left = 0;
  return left;
}

void Sink(BIO* channel, const SinkPart* parts, size_t count) {
  Channel* c = Of(channel);
  c->sinking = true;
  c->part_count = std::min(count, kMaxParts);
  std::copy(parts, parts + c->part_count, c->parts);
  c->part = 0;
  c->filled = 0;
  c->sunk = 0;
  c->overflow = false;
}

size_t Unsink(BIO* channel, bool* overflow) {
  Channel* c = Of(channel);
  c->sinking = false;
  *overflow = c->overflow;
  return c->sunk;
}

}  // namespace zyl::platform::tls
