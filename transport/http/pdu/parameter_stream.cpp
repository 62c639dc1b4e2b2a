#include "transport/http/pdu/parameter_stream.h"

#include <cstdlib>
#include <cstring>

#include "transport/http/pdu/crc32_msb.h"

namespace {

constexpr DWORD kInitialBlock = 32;
constexpr DWORD kBuildGrowthStep = 1000;

// Holds the stream lock for one scope.
class StreamLock {
 public:
  explicit StreamLock(CParameterStream& stream) : stream_(stream) { stream_.Lock(); }
  ~StreamLock() { stream_.Unlock(); }

 private:
  CParameterStream& stream_;
};

}  // namespace

CParameterStream::CParameterStream() {
  auto* block = static_cast<BYTE*>(std::malloc(kInitialBlock));
  if (block == nullptr) return;
  std::memset(block, 0, HttpPdu::kHeaderSize);
  file_.Attach(block, kInitialBlock, kBuildGrowthStep);
  file_.SetLength(HttpPdu::kHeaderSize);
  file_.Seek(HttpPdu::kHeaderSize, CMemoryFile::kBegin);
  SetCode(HttpPdu::kClientData);
}

CParameterStream::CParameterStream(BYTE* block, DWORD size) {
  file_.Attach(block, size, 0);
  file_.Seek(HttpPdu::kHeaderSize, CMemoryFile::kBegin);
}

CParameterStream::~CParameterStream() { file_.Close(); }

uint32_t CParameterStream::Field(DWORD offset) const {
  const BYTE* block = file_.Block();
  if (block == nullptr || file_.GetBufferSize() < HttpPdu::kHeaderSize) return 0;
  return HttpPdu::LoadU32(block + offset);
}

void CParameterStream::SetField(DWORD offset, uint32_t value) {
  BYTE* block = file_.Block();
  if (block == nullptr || file_.GetBufferSize() < HttpPdu::kHeaderSize) return;
  HttpPdu::StoreU32(block + offset, value);
}

BYTE* CParameterStream::GetHeader(bool take_lock) {
  if (take_lock) Lock();
  return file_.Block();
}

BYTE* CParameterStream::GetBody() {
  Lock();
  if (file_.Block() == nullptr) {
    Unlock();
    return nullptr;
  }
  const DWORD body = Field(HttpPdu::kBodyLengthOffset);
  if (body != 0) {
    const uint64_t total = static_cast<uint64_t>(body) + HttpPdu::kHeaderSize;
    if (total > 0xFFFFFFFFu || !file_.SetLength(static_cast<DWORD>(total)) || file_.Block() == nullptr) {
      Unlock();
      return nullptr;
    }
  }
  return file_.Block() + HttpPdu::kHeaderSize;
}

DWORD CParameterStream::GetBodyLength() {
  StreamLock hold(*this);
  return file_.Block() == nullptr ? 0 : Field(HttpPdu::kBodyLengthOffset);
}

DWORD CParameterStream::GetTotalLength() {
  StreamLock hold(*this);
  return file_.Block() == nullptr ? 0 : Field(HttpPdu::kBodyLengthOffset) + HttpPdu::kHeaderSize;
}

HRESULT CParameterStream::AddMessage(DWORD length, const void* data) {
  StreamLock hold(*this);
  if (file_.Block() == nullptr) return STG_E_WRITEFAULT;
  const DWORD position = file_.GetPosition();
  const DWORD file_length = file_.GetLength();
  BYTE prefix[4];
  HttpPdu::StoreU32(prefix, length);
  bool whole = file_.Write(prefix, 4) == 4;
  if (whole && length > 0) whole = file_.Write(static_cast<const BYTE*>(data), length) == length;
  if (!whole) {
    // The entry is not part of the PDU: drop what was copied of it.
    if (file_.Block() != nullptr) {
      file_.SetLength(file_length);
      file_.Seek(static_cast<int32_t>(position), CMemoryFile::kBegin);
    }
    return STG_E_WRITEFAULT;
  }
  SetField(HttpPdu::kBodyLengthOffset, file_.GetLength() - HttpPdu::kHeaderSize);
  SetField(HttpPdu::kMessageCountOffset, GetMessageCount() + 1);
  return S_OK;
}

bool CParameterStream::StampHeaderCrc() {
  StreamLock hold(*this);
  BYTE* block = file_.Block();
  if (block == nullptr) return false;
  const uint32_t crc = Crc32Msb(block, HttpPdu::kCrcOffset);
  block[24] = static_cast<BYTE>(crc >> 24);
  block[25] = static_cast<BYTE>(crc >> 16);
  block[26] = static_cast<BYTE>(crc >> 8);
  block[27] = static_cast<BYTE>(crc);
  return true;
}

bool CParameterStream::CheckHeaderCrc() {
  StreamLock hold(*this);
  const BYTE* block = file_.Block();
  if (block == nullptr || file_.GetBufferSize() < HttpPdu::kHeaderSize) return false;
  return Crc32Msb(block, HttpPdu::kHeaderSize) == 0;
}

DWORD CParameterStream::Release() {
  const DWORD left = --references_;
  if (left == 0) delete this;
  return left;
}
