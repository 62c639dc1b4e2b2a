#include <cstring>

#include "platform/rpc/rpc.h"

void RpcWriter::U16(USHORT v) {
  out_->push_back(static_cast<BYTE>(v));
  out_->push_back(static_cast<BYTE>(v >> 8));
}

void RpcWriter::U32(ULONG v) {
  for (int i = 0; i < 4; ++i) out_->push_back(static_cast<BYTE>(v >> (8 * i)));
}

void RpcWriter::U64(ULONG64 v) {
  for (int i = 0; i < 8; ++i) out_->push_back(static_cast<BYTE>(v >> (8 * i)));
}

void RpcWriter::Bytes(const void* data, size_t length) {
  if (length == 0) return;
  const BYTE* p = static_cast<const BYTE*>(data);
  out_->insert(out_->end(), p, p + length);
}

void RpcWriter::WideString(const WCHAR* text) {
  if (text == nullptr) {
    U8(0);
    return;
  }
  U8(1);
  size_t count = 0;
  while (text[count] != 0) ++count;
  ++count;
  U32(static_cast<ULONG>(count));
  for (size_t i = 0; i < count; ++i) U16(static_cast<USHORT>(text[i]));
}

bool RpcReader::Take(size_t n, const BYTE** p) {
  if (!ok_ || n > left_) {
    ok_ = false;
    return false;
  }
  *p = data_;
  data_ += n;
  left_ -= n;
  return true;
}

bool RpcReader::U8(BYTE* v) {
  const BYTE* p;
  if (!Take(1, &p)) return false;
  *v = p[0];
  return true;
}

bool RpcReader::U16(USHORT* v) {
  const BYTE* p;
  if (!Take(2, &p)) return false;
  *v = static_cast<USHORT>(p[0] | p[1] << 8);
  return true;
}

bool RpcReader::U32(ULONG* v) {
  const BYTE* p;
  if (!Take(4, &p)) return false;
  *v = static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16 |
       static_cast<ULONG>(p[3]) << 24;
  return true;
}

bool RpcReader::U64(ULONG64* v) {
  ULONG low = 0, high = 0;
  if (!U32(&low) || !U32(&high)) return false;
  *v = static_cast<ULONG64>(high) << 32 | low;
  return true;
}

bool RpcReader::View(size_t length, const BYTE** data) { return Take(length, data); }

bool RpcReader::WideString(std::u16string* storage, const WCHAR** text, size_t max_chars) {
  BYTE present = 0;
  if (!U8(&present)) return false;
  if (present == 0) {
    *text = nullptr;
    return true;
  }
  ULONG count = 0;
  if (!U32(&count) || count == 0 || count > max_chars || count > left_ / 2) {
    ok_ = false;
    return false;
  }
  storage->resize(count);
  for (ULONG i = 0; i < count; ++i) {
    USHORT c = 0;
    U16(&c);
    (*storage)[i] = static_cast<char16_t>(c);
    if (c == 0 && i + 1 != count) {
      ok_ = false;
      return false;
    }
  }
  if ((*storage)[count - 1] != 0) {
    ok_ = false;
    return false;
  }
  *text = storage->c_str();
  return true;
}
