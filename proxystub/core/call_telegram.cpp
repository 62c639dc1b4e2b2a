#include "proxystub/core/call_telegram.h"

#include <cstring>

#include "platform/base/errors.h"

namespace zyl::ferrox {
namespace {

template <typename T>
void PutAt(std::string* s, size_t offset, const T& v) {
  std::memcpy(s->data() + offset, &v, sizeof v);
}
template <typename T>
T GetAt(const void* p, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const char*>(p) + offset, sizeof v);
  return v;
}

}  // namespace

void WriteTelegramHeader(std::string* t, const TelegramHeader& h) {
  std::memset(t->data(), 0, kTelegramHeaderSize);
  PutAt(t, kOffKind, h.kind);
  PutAt(t, kOffWorkKind, h.work_kind);
  PutAt(t, kOffMethod, h.method);
  PutAt(t, kOffIid, h.iid);
  PutAt(t, kOffRequestId, h.request_id);
  PutAt(t, kOffObjectId, h.object_id);
  PutAt(t, kOffResult, h.result);
  PutAt(t, kOffParamCount, h.param_count);
}

bool ReadTelegramHeader(const void* t, size_t length, TelegramHeader* h) {
  if (!t || length < kTelegramHeaderSize) return false;
  h->kind = GetAt<uint32_t>(t, kOffKind);
  h->work_kind = GetAt<uint32_t>(t, kOffWorkKind);
  h->method = GetAt<int32_t>(t, kOffMethod);
  h->iid = GetAt<IID>(t, kOffIid);
  h->request_id = GetAt<GUID>(t, kOffRequestId);
  h->object_id = GetAt<GUID>(t, kOffObjectId);
  h->result = GetAt<HRESULT>(t, kOffResult);
  h->param_count = GetAt<uint32_t>(t, kOffParamCount);
  return true;
}

std::string BuildHeaderTelegram(const TelegramHeader& h) {
  std::string t(kTelegramHeaderSize, '\0');
  WriteTelegramHeader(&t, h);
  return t;
}

std::string BuildQueryInterfaceTelegram(const TelegramHeader& h, const IID& asked) {
  TelegramHeader q = h;
  q.kind = kKindQueryInterface;
  q.method = -1;
  q.param_count = 0;
  std::string t(kTelegramHeaderSize + sizeof(IID), '\0');
  WriteTelegramHeader(&t, q);
  PutAt(&t, kTelegramHeaderSize, asked);
  return t;
}

bool ReadQueryInterfaceTelegram(const void* t, size_t length, TelegramHeader* h, IID* asked) {
  if (length != kTelegramHeaderSize + sizeof(IID) || !ReadTelegramHeader(t, length, h)) return false;
  *asked = GetAt<IID>(t, kTelegramHeaderSize);
  return true;
}

HRESULT BuildHelloTelegram(uint32_t process_id, const std::string& name, std::string* out) {
  if (name.size() > kMaxHelloName || name.find('\0') != std::string::npos) return E_INVALIDARG;
  TelegramHeader h;
  h.kind = kKindHello;
  h.method = 0;
  std::string t(kTelegramHeaderSize + 8 + name.size() + 1, '\0');
  WriteTelegramHeader(&t, h);
  PutAt(&t, kTelegramHeaderSize, process_id);
  PutAt(&t, kTelegramHeaderSize + 4, static_cast<uint32_t>(name.size()));
  std::memcpy(t.data() + kTelegramHeaderSize + 8, name.data(), name.size());
  *out = std::move(t);
  return S_OK;
}

bool ReadHelloTelegram(const void* t, size_t length, uint32_t* process_id, std::string* name) {
  TelegramHeader h;
  if (!ReadTelegramHeader(t, length, &h) || h.kind != kKindHello || length < kTelegramHeaderSize + 9)
    return false;
  uint32_t n = GetAt<uint32_t>(t, kTelegramHeaderSize + 4);
  if (n > kMaxHelloName || length != kTelegramHeaderSize + 9 + n) return false;
  const char* text = static_cast<const char*>(t) + kTelegramHeaderSize + 8;
  if (text[n] != '\0' || std::memchr(text, '\0', n)) return false;
  *process_id = GetAt<uint32_t>(t, kTelegramHeaderSize);
  name->assign(text, n);
  return true;
}

}  // namespace zyl::ferrox
