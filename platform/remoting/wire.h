// The byte format of calls between processes: frames on a Unix-domain
// stream socket and the encoding of OLE Automation values in them.
//
// A frame is a fixed header (magic, type, call id, body length) and a body
// of at most kMaxFrameBody bytes. Values are little-endian as they lie in
// memory: scalars by their size, BSTRs as a character count and the
// characters, VARIANTs as their VARTYPE and value, SAFEARRAYs as element
// type, dimensions (count, lower bound each) and elements, interface
// pointers as object references (the RefCodec of the connection writes and
// reads those). Null BSTR, SAFEARRAY and interface pointers are kept null.
//
// Reading never trusts the bytes: every count is checked against what is
// left of the body before anything is allocated, VARIANT/SAFEARRAY nesting
// is limited to kMaxNesting, unknown or by-reference VARTYPEs are refused.
// A decoding failure gives RPC_X_BAD_STUB_DATA (as an HRESULT) and frees
// whatever was decoded so far.
//
// Threads: Writer and Reader are plain values for one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/unknown.h"
#include "platform/oleaut/dispatch.h"
#include "platform/oleaut/safe_array.h"
#include "platform/oleaut/variant.h"

namespace zyl::platform::remoting {

inline constexpr std::uint32_t kFrameMagic = 0x5A525043;  // "ZRPC"
inline constexpr std::uint32_t kMaxFrameBody = 64u << 20;
inline constexpr int kMaxNesting = 16;

enum FrameType : std::uint16_t {
  kCall = 1,       // oid, iid, slot, [in] values -> hr, u8 what follows, [out] values, error
  kQuery = 2,      // oid, iid                    -> hr
  kAddRef = 3,     // oid, count                  -> hr
  kRelease = 4,    // oid, count                  (no answer)
  kCreate = 5,     // clsid, iid                  -> hr, object reference
  kClaim = 6,      // marshal-data entry          -> hr (a reference for the caller)
  kDropData = 7,   // marshal-data entry          -> hr
  kGetClass = 8,   // clsid, iid                  -> hr, object reference (the class object)
  kMoveRef = 9,    // oid, pid                    -> hr (one reference of pid's becomes the caller's)
  kLastRequest = kMoveRef,
  kAnswer = 0x80  // ORed with the request's type
};

// What follows the result in the answer to a call (bits).
enum AnswerParts : std::uint8_t {
  kOutValues = 1,  // the [out] and [in, out] values, in parameter order
  kErrorInfo = 2,  // the callee's error object: GUID, source, description, help file, context
};

struct FrameHeader {
  std::uint32_t magic;
  std::uint16_t type;
  std::uint16_t flags;
  std::uint64_t call_id;
  std::uint32_t length;
  std::uint32_t reserved;
};
static_assert(sizeof(FrameHeader) == 24);

HRESULT BadData();  // HRESULT_FROM_WIN32(RPC_X_BAD_STUB_DATA)

class Writer {
 public:
  void Bytes(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  template <typename T>
  void Put(T v) {
    Bytes(&v, sizeof v);
  }
  std::string& buffer() { return buf_; }

 private:
  std::string buf_;
};

class Reader {
 public:
  Reader(const void* p, size_t n) : p_(static_cast<const unsigned char*>(p)), left_(n) {}
  bool Bytes(void* out, size_t n) {
    if (n > left_) return false;
    if (n) std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return true;
  }
  template <typename T>
  bool Get(T* v) {
    return Bytes(v, sizeof *v);
  }
  size_t left() const { return left_; }

 private:
  const unsigned char* p_;
  size_t left_;
};

// Writes and reads object references for one connection.
class RefCodec {
 public:
  // Writes a reference to `object` (may be null) for the peer, as `iid`.
  virtual HRESULT WriteRef(Writer* w, IUnknown* object, REFIID iid) = 0;
  // Reads a reference and gives interface `iid` of it (a proxy, or the
  // object itself when it lives here), one reference held; null for null.
  virtual HRESULT ReadRef(Reader* r, REFIID iid, void** out) = 0;

 protected:
  ~RefCodec() = default;
};

HRESULT WriteBstr(Writer* w, BSTR s);
HRESULT ReadBstr(Reader* r, BSTR* out);
HRESULT WriteVariant(Writer* w, RefCodec* refs, const VARIANT* v, int depth = 0);
// *out is initialised first; on failure it is left empty.
HRESULT ReadVariant(Reader* r, RefCodec* refs, VARIANT* out, int depth = 0);
HRESULT WriteSafeArray(Writer* w, RefCodec* refs, SAFEARRAY* a, int depth = 0);
HRESULT ReadSafeArray(Reader* r, RefCodec* refs, SAFEARRAY** out, int depth = 0);

}  // namespace zyl::platform::remoting
