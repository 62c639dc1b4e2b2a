#include "proxystub/core/call_error_info.h"

#include <cstring>

#include "platform/apartment/error_info.h"
#include "platform/base/errors.h"
#include "platform/oleaut/bstr.h"
#include "proxystub/core/call_telegram.h"

namespace zyl::ferrox {
namespace {

void PutU32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }

uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The text's bytes, cut to the limit at a whole character.
std::string Bytes(BSTR text) {
  if (!text) return {};
  size_t bytes = size_t(SysStringLen(text)) * 2;
  if (bytes > kMaxErrorText) bytes = kMaxErrorText;
  return std::string(reinterpret_cast<const char*>(text), bytes);
}

}  // namespace

void AppendThreadErrorInfo(std::string* reply) {
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) != S_OK || !info) return;
  BSTR description = nullptr, source = nullptr;
  info->GetDescription(&description);
  info->GetSource(&source);
  info->Release();
  const std::string d = Bytes(description), s = Bytes(source);
  SysFreeString(description);
  SysFreeString(source);
  const uint32_t body = static_cast<uint32_t>(reply->size());
  reply->append(d);
  reply->append(s);
  PutU32(reply, static_cast<uint32_t>(d.size()));
  PutU32(reply, static_cast<uint32_t>(s.size()));
  PutU32(reply, body);
  PutU32(reply, kErrorTrailerMagic);
}

bool ReadErrorTrailer(const void* telegram, size_t length, size_t* body_length,
                      std::u16string* description, std::u16string* source) {
  if (body_length) *body_length = length;
  const auto* t = static_cast<const uint8_t*>(telegram);
  if (!t || length < kTelegramHeaderSize + 16) return false;
  const uint8_t* footer = t + length - 16;
  const uint32_t d = GetU32(footer), s = GetU32(footer + 4), body = GetU32(footer + 8);
  if (GetU32(footer + 12) != kErrorTrailerMagic || d > kMaxErrorText || s > kMaxErrorText || (d | s) & 1 ||
      body < kTelegramHeaderSize || uint64_t(body) + d + s + 16 != length)
    return false;
  if (description) description->assign(reinterpret_cast<const char16_t*>(t + body), d / 2);
  if (source) source->assign(reinterpret_cast<const char16_t*>(t + body + d), s / 2);
  if (body_length) *body_length = body;
  return true;
}

bool SetThreadErrorFromTrailer(const void* telegram, size_t length, const IID& iid) {
  std::u16string description, source;
  if (!ReadErrorTrailer(telegram, length, nullptr, &description, &source)) return false;
  ICreateErrorInfo* create = nullptr;
  if (FAILED(CreateErrorInfo(&create)) || !create) return false;
  create->SetGUID(iid);
  create->SetDescription(description.data());
  create->SetSource(source.data());
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
    SetErrorInfo(0, info);
    info->Release();
  }
  create->Release();
  return true;
}

}  // namespace zyl::ferrox
