// CParameterStream: one HTTP PDU in memory, built or read. The header is the
// first 28 bytes of a CPStmFile's block and the body follows at 28 (layout in
// http_pdu.h). CVariantParameterStream holds the lock and the file;
// CParameterStream adds a reference count for the bridge, which shares one
// stream between its session queue and its pending writes (the client owns
// each of its streams alone and deletes it directly).
//
// A stream for building starts as an empty client data PDU (code -1, no
// entries, position 28) in a 32-byte block that grows in steps of 1000
// bytes; AddMessage appends entries and StampHeaderCrc seals the header just
// before sending. A stream for reading adopts a received block as it is.
//
// Locking: a recursive lock per stream. Operations on lengths, entries and
// the CRC take it; GetHeader(true) and GetBody leave it held until
// ReleaseHeader/ReleaseBody. Code, result and message count are read and set
// without it by the one thread that builds or reads the stream. A stream
// whose first block could not be allocated has none: lengths read 0, the CRC
// operations answer false, pointers are null and setters do nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/base/errors.h"
#include "platform/base/types.h"
#include "common/base/ubx_critical_section.h"
#include "transport/http/pdu/http_pdu.h"
#include "transport/http/pdu/memory_file.h"

#ifndef STG_E_WRITEFAULT
#define STG_E_WRITEFAULT (static_cast<HRESULT>(0x8003001Du))
#endif

class CVariantParameterStream {
 public:
  CVariantParameterStream() = default;
  virtual ~CVariantParameterStream() = default;
  CVariantParameterStream(const CVariantParameterStream&) = delete;
  CVariantParameterStream& operator=(const CVariantParameterStream&) = delete;

  // The lock may stay held from one call to another (GetHeader to
  // ReleaseHeader), which the thread-safety analysis cannot follow.
  void Lock() ZYL_NO_THREAD_SAFETY_ANALYSIS { lock_.Lock(); }
  void Unlock() ZYL_NO_THREAD_SAFETY_ANALYSIS { lock_.Unlock(); }

 protected:
  CUbxCriticalSection lock_;
  CPStmFile file_;
};

class CParameterStream : public CVariantParameterStream {
 public:
  // For building: an empty PDU with code -1.
  CParameterStream();
  // For reading: adopts `block` (from malloc, `size` bytes, at least the
  // header) as a fixed file; the stream releases it.
  CParameterStream(BYTE* block, DWORD size);
  ~CParameterStream() override;

  static DWORD GetHeaderSize() { return HttpPdu::kHeaderSize; }
  // The block; with take_lock the lock stays held until ReleaseHeader.
  BYTE* GetHeader(bool take_lock);
  void ReleaseHeader() { Unlock(); }
  // Makes the file hold the whole body and answers a pointer to it, holding
  // the lock until ReleaseBody; null (lock released) without a block or when
  // the file cannot grow.
  BYTE* GetBody();
  void ReleaseBody() { Unlock(); }

  void SetCode(int32_t code) { SetField(HttpPdu::kCodeOffset, static_cast<uint32_t>(code)); }
  int32_t GetCode() const { return static_cast<int32_t>(Field(HttpPdu::kCodeOffset)); }
  void SetResult(int32_t result) { SetField(HttpPdu::kResultOffset, static_cast<uint32_t>(result)); }
  int32_t GetResult() const { return static_cast<int32_t>(Field(HttpPdu::kResultOffset)); }
  DWORD GetMessageCount() const { return Field(HttpPdu::kMessageCountOffset); }

  DWORD GetBodyLength();
  DWORD GetTotalLength();
  // Appends one entry. A short write (the file could not grow) leaves the PDU
  // as it was before the call and answers STG_E_WRITEFAULT.
  HRESULT AddMessage(DWORD length, const void* data);
  bool StampHeaderCrc();
  bool CheckHeaderCrc();

  DWORD AddRef() { return ++references_; }
  DWORD Release();

 private:
  uint32_t Field(DWORD offset) const;
  void SetField(DWORD offset, uint32_t value);

  std::atomic<DWORD> references_{0};
};
