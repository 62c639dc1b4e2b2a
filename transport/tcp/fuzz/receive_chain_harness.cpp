#include "transport/tcp/fuzz/receive_chain_harness.h"

#include <algorithm>
#include <cstring>

#include "common/security/psk_setting.h"
#include "platform/base/errors.h"

std::shared_ptr<const zyl::tcp::PskSessionKeys> CReceiveChainHarness::FixedKeys(
    zyl::tcp::CBCryptApi& api) {
  zyl::tcp::SecretBytes psk;
  if (!zyl::tcp::DerivePreSharedKey(api, u"fuzz pass phrase", &psk)) return nullptr;
  HRESULT hr = E_FAIL;
  return zyl::tcp::PskSessionKeys::Derive(api, psk.data(), static_cast<DWORD>(psk.size()), &hr);
}

CReceiveChainHarness::CReceiveChainHarness(Side side) {
  // The listening role's receive settings: one ordered receive chain.
  m_ReadOrdering = true;
  m_SendOrdering = true;
  m_PendingReads = 1;
  m_MaxBuffers = 100;
  m_MaxContexts = 50;
  m_SecuritySwitch = side == Side::kPlain ? 0 : 1;
  if (side == Side::kPlain) return;
  {
    UbxLock lock(m_KeyLock);
    m_Keys = FixedKeys(*m_Crypt);
  }
  // The role follows from the listening socket, which is never used.
  if (side == Side::kKeyListening) m_ListenSocket = socket(AF_INET, SOCK_STREAM, 0);
}

bool CReceiveChainHarness::SplitInput(const uint8_t* data, size_t size, Input* input) {
  if (size == 0) return false;
  const size_t count = data[0] & 0x0F;
  if (size < 1 + 2 * count) return false;
  input->cuts.clear();
  for (size_t i = 0; i < count; ++i) {
    const DWORD cut = data[1 + 2 * i] | (static_cast<DWORD>(data[2 + 2 * i]) << 8);
    input->cuts.push_back(cut == 0 ? 65536 : cut);
  }
  input->stream = data + 1 + 2 * count;
  input->size = size - 1 - 2 * count;
  return true;
}

CReceiveChainHarness::~CReceiveChainHarness() {
  FreeContext();
  FreeBuffers();
  if (m_ListenSocket != INVALID_SOCKET) {
    closesocket(m_ListenSocket);
    m_ListenSocket = INVALID_SOCKET;
  }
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
    ++result_.direct_receives;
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

bool CReceiveChainHarness::DrawNonce(BYTE* out, DWORD length) {
  std::memset(out, kNonceByte, length);
  return true;
}

HRESULT CReceiveChainHarness::NotifyReceivedData(const BYTE* data, DWORD length, DWORD) {
  result_.delivered.emplace_back(data, data + length);
  return S_OK;
}

void CReceiveChainHarness::NotifyDisconnectedClient(ClientContext*) { result_.disconnected = true; }
