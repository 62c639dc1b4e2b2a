#include "transport/tcp/fuzz/receive_chain_harness.h"

#include <algorithm>
#include <cstring>

CReceiveChainHarness::CReceiveChainHarness() {
  // The listening role's receive settings: one ordered receive chain.
  m_ReadOrdering = true;
  m_SendOrdering = true;
  m_PendingReads = 1;
  m_MaxBuffers = 100;
  m_MaxContexts = 50;
  m_SecuritySwitch = 0;
}

CReceiveChainHarness::Result CReceiveChainHarness::Run(const BYTE* stream, size_t size,
                                                       const std::vector<DWORD>& cuts) {
  stream_ = stream;
  size_ = size;
  at_ = 0;
  cuts_ = &cuts;
  receives_ = 0;
  result_ = Result();
  ClientContext* context = AllocateContext();
  if (context == nullptr) return result_;
  // A socket of its own, so that a disconnect closes something real; no
  // byte is ever read from it.
  {
    UbxLock lock(context->m_IoLock);
    context->m_Socket = socket(AF_INET, SOCK_STREAM, 0);
  }
  // The association's reference carries the chain; it returns when a
  // receive stays pending (the stream is used up) or the chain ended.
  context->nNumberOfPendingIO = 1;
  AsyncRead(context, nullptr);
  bool open;
  {
    UbxLock lock(context->m_IoLock);
    open = context->m_Socket != INVALID_SOCKET;
  }
  if (open) {
    // The peer's stream ends here: the chain's reference goes with it.
    const bool disconnected = result_.disconnected;
    Disconnect(context, false);
    ReleaseContext(context);
    result_.disconnected = disconnected;
  }
  stream_ = nullptr;
  cuts_ = nullptr;
  return result_;
}

int CReceiveChainHarness::IssueReceive(SOCKET, ClientContext* context, CIOCPBuffer* buffer,
                                       DWORD* bytes) {
  if (at_ == size_) {
    WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
  }
  WSABUF* segments = nullptr;
  DWORD count = 0;
  if (context->m_Direct.active && m_PendingReads <= 1)
    count = PrepareDirectRead(context, buffer);
  if (count != 0) {
    segments = context->m_Direct.segments;
  } else {
    segments = buffer->PrepareRead();
    count = 1;
  }
  size_t want = size_ - at_;
  if (!cuts_->empty()) {
    const DWORD cut = (*cuts_)[std::min(receives_, cuts_->size() - 1)];
    want = std::min<size_t>(want, std::max<DWORD>(cut, 1));
  }
  ++receives_;
  DWORD placed = 0;
  for (DWORD i = 0; i < count && want != 0; ++i) {
    const size_t n = std::min<size_t>(want, segments[i].len);
    if (n != 0) std::memcpy(segments[i].buf, stream_ + at_, n);
    at_ += n;
    want -= n;
    placed += static_cast<DWORD>(n);
  }
  // A receive without room reads nothing: the socket then reports 0 bytes.
  *bytes = placed;
  return 0;
}

HRESULT CReceiveChainHarness::NotifyReceivedData(const BYTE* data, DWORD length, DWORD) {
  result_.delivered.emplace_back(data, data + length);
  return S_OK;
}

void CReceiveChainHarness::NotifyDisconnectedClient(ClientContext*) { result_.disconnected = true; }
