// The memory channel between a TLS session and its caller's buffers: the
// BIO that the session reads its peer's records from and writes its own
// records to, in place of OpenSSL's memory BIO.
//
// Like a memory BIO it keeps what is written to it until it is read (the
// handshake's tokens). In addition a message can pass without being copied
// into it: Lend() lets the session read one record straight from the
// caller's bytes, and Sink() lets it write one record straight into the
// caller's header, data and trailer buffers. An empty channel asks the
// session to retry (it wants more input).
//
// Owned by the SSL object it is attached to (SSL_set_bio); used by one
// thread at a time, under the lock of the security context.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

namespace zyl::platform::tls {

// A new channel BIO; null when it cannot be made.
BIO* NewChannel();

// Reads come from bytes[0 .. length) first, until Reclaim(); the bytes
// must stay until then.
void Lend(BIO* channel, const unsigned char* bytes, size_t length);
// Ends a loan; returns how many of its bytes were not read.
size_t Reclaim(BIO* channel);

// One destination of a record written through Sink.
struct SinkPart {
  unsigned char* at;
  size_t room;
};
// Writes go into parts[0..count) in order, until Unsink().
void Sink(BIO* channel, const SinkPart* parts, size_t count);
// Ends the sink; *overflow is set when more was written than the parts
// hold (what did not fit is lost). Returns the bytes that were written.
size_t Unsink(BIO* channel, bool* overflow);

}  // namespace zyl::platform::tls
