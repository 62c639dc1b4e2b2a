// CMemoryFile: a growable block of memory read and written like a file; the
// PDU variant CPStmFile grows in steps of 1024 bytes. The block comes from the
// C heap (Alloc/Realloc/Free), so a block handed in with Attach must come from
// malloc as well.
//
// Growth: a file with growth step 0 is fixed; otherwise it grows to its old
// capacity plus the smallest whole number of steps that holds what a write or
// SetLength needs. A failed resize releases the old block and leaves the file
// without one (position, capacity and length 0): nothing refers to released
// memory afterwards.
//
// Ownership: the file owns its block and releases it in Close and in the
// destructor; Detach hands it back to the caller. No lock: one thread at a
// time (CParameterStream locks around it).
#pragma once

#include <cstdint>

#include "platform/base/types.h"

class CMemoryFile {
 public:
  explicit CMemoryFile(DWORD growth_step);
  CMemoryFile(BYTE* block, DWORD capacity, DWORD growth_step);
  virtual ~CMemoryFile();
  CMemoryFile(const CMemoryFile&) = delete;
  CMemoryFile& operator=(const CMemoryFile&) = delete;

  // Seek origins.
  static constexpr DWORD kBegin = 1;
  static constexpr DWORD kCurrent = 2;
  static constexpr DWORD kEnd = 4;
  static constexpr DWORD kSeekError = 0xFFFFFFFFu;

  virtual BYTE* Alloc(DWORD size);
  // The resized block; on failure the old block is released and null returned.
  virtual BYTE* Realloc(BYTE* block, DWORD size);
  virtual BYTE* CopyBytes(BYTE* destination, const BYTE* source, DWORD count);
  virtual void Free(BYTE* block);
  virtual bool GrowFile(DWORD needed);
  virtual DWORD GetPosition() const { return position_; }
  virtual DWORD GetLength() const { return length_; }
  virtual DWORD GetBufferSize() const { return capacity_; }
  // New position, or kSeekError (position unchanged) for an unknown origin or
  // a result below 0. A position beyond the length is allowed.
  virtual DWORD Seek(int32_t offset, DWORD origin);
  virtual bool SetLength(DWORD length);
  virtual DWORD Read(BYTE* destination, DWORD count);
  // Copies what fits (growing first when it can); answers the bytes copied.
  virtual DWORD Write(const BYTE* source, DWORD count);
  virtual void Flush() {}
  virtual void Close();

  // Takes a caller's block: position 0, length 0 (growing file) or the whole
  // capacity (fixed file). A block held before is not released.
  void Attach(BYTE* block, DWORD capacity, DWORD growth_step);
  // Hands the block back; position, capacity and length become 0.
  BYTE* Detach();
  BYTE* Block() const { return block_; }
  DWORD GrowthStep() const { return growth_step_; }

 private:
  DWORD growth_step_;
  DWORD position_ = 0;
  DWORD capacity_ = 0;
  DWORD length_ = 0;
  BYTE* block_ = nullptr;
};

class CPStmFile : public CMemoryFile {
 public:
  CPStmFile() : CMemoryFile(1024) {}
  ~CPStmFile() override = default;
};
