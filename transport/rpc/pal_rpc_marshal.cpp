/*
 * Turns the interface's structs into wire bytes and back for both sides. A reader must take the
 * same fields in the same order as its writer; headers and streams start with a presence byte.
 * Readers return false on short or inconsistent input. Stream hands out views into the frame,
 * while OutStream builds on it to make an owned copy that FreeStream releases. StreamAnswer joins
 * header, stream and status into one all-or-nothing read.
 */
#include <cstring>
#include <string>

#include "transport/rpc/pal_rpc_interface.h"

namespace palrpc {

void FreeStream(RpcByteStream* stream) {
  if (stream == nullptr) return;
  if (stream->Data != nullptr) MIDL_user_free(stream->Data);
  MIDL_user_free(stream);
}

namespace wire {

namespace {
// Binding strings are short; a longer one is refused as bad data.
constexpr size_t kMaxBindString = 1024;
}  // namespace

// There is no presence flag: a null record and one of three zeros look the same on the wire.
void Record(RpcWriter& w, const RpcHandleRecord* record) {
  w.U32(record ? record->word1 : 0);
  w.U32(record ? record->word2 : 0);
  w.U32(record ? record->word3 : 0);
}

bool Record(RpcReader& r, RpcHandleRecord* record) {
  return r.U32(&record->word1) && r.U32(&record->word2) && r.U32(&record->word3);
}

void BindStrings(RpcWriter& w, const RpcBindStrings* s) {
  w.WideString(s ? s->object_uuid : nullptr);
  w.WideString(s ? s->protocol_sequence : nullptr);
  w.WideString(s ? s->network_address : nullptr);
  w.WideString(s ? s->endpoint : nullptr);
  w.WideString(s ? s->options : nullptr);
}

bool BindStrings(RpcReader& r, std::u16string* storage, RpcBindStrings* s) {
  const WCHAR* parts[5] = {};
  // The struct is filled only after all five strings have been read, so a failure halfway leaves
  // it untouched.
  for (int i = 0; i < 5; ++i)
    if (!r.WideString(&storage[i], &parts[i], kMaxBindString)) return false;
  s->object_uuid = const_cast<WCHAR*>(parts[0]);
  s->protocol_sequence = const_cast<WCHAR*>(parts[1]);
  s->network_address = const_cast<WCHAR*>(parts[2]);
  s->endpoint = const_cast<WCHAR*>(parts[3]);
  s->options = const_cast<WCHAR*>(parts[4]);
  return true;
}

void Header(RpcWriter& w, const RpcOldHeader* h) {
  if (h == nullptr) {
    w.U8(0);
    return;
  }
  w.U8(1);
  w.U32(h->SendWord);
  w.U32(h->KindWord);
  w.U32(h->SendToID);
  w.U32(h->CallerHeaderFlag);
  w.U32(h->Status);
}

bool Header(RpcReader& r, RpcOldHeader* h, bool* present) {
  BYTE flag = 0;
  if (!r.U8(&flag)) return false;
  *present = flag != 0;
  std::memset(h, 0, sizeof *h);
  if (!*present) return true;
  ULONG caller = 0;
  if (!r.U32(&h->SendWord) || !r.U32(&h->KindWord) || !r.U32(&h->SendToID) || !r.U32(&caller) ||
      !r.U32(&h->Status))
    return false;
  // Sent as 32 bits, but only the low byte is kept: 0x101 reads as 1, 0x100 as 0.
  h->CallerHeaderFlag = static_cast<BYTE>(caller & 0xFF);
  return true;
}

void Stream(RpcWriter& w, const RpcByteStream* s) {
  if (s == nullptr) {
    w.U8(0);
    return;
  }
  w.U8(1);
  // Length 5 with null Data goes out as length 0 without data. Three real bytes take 9 on the
  // wire: flag, length, data flag, bytes.
  const bool data = s->Data != nullptr && s->Length != 0;
  w.U32(data ? s->Length : 0);
  w.U8(data ? 1 : 0);
  if (data) w.Bytes(s->Data, s->Length);
}

bool Stream(RpcReader& r, RpcByteStream* s, bool* present) {
  BYTE flag = 0;
  s->Length = 0;
  s->Data = nullptr;
  if (!r.U8(&flag)) return false;
  *present = flag != 0;
  if (!*present) return true;
  ULONG length = 0;
  BYTE data = 0;
  if (!r.U32(&length) || !r.U8(&data)) return false;
  if (data == 0) return length == 0;
  // No bytes: no data pointer either, as the writer has it (a view of no
  // bytes would point at the end of the frame).
  if (length == 0) return true;
  const BYTE* bytes = nullptr;
  // The length is stored only once the frame has yielded a view of that many bytes, so OutStream
  // does not allocate for a length the frame cannot back.
  if (!r.View(length, &bytes)) return false;
  s->Length = length;
  s->Data = const_cast<BYTE*>(bytes);
  return true;
}

bool OutStream(RpcReader& r, RpcByteStream** out) {
  *out = nullptr;
  RpcByteStream view{};
  bool present = false;
  if (!Stream(r, &view, &present)) return false;
  if (!present) return true;
  auto* made = static_cast<RpcByteStream*>(MIDL_user_allocate(sizeof(RpcByteStream)));
  if (made == nullptr) return false;
  made->Length = view.Length;
  made->Data = nullptr;
  if (view.Length != 0) {
    made->Data = static_cast<BYTE*>(MIDL_user_allocate(view.Length));
    if (made->Data == nullptr) {
      MIDL_user_free(made);
      return false;
    }
    std::memcpy(made->Data, view.Data, view.Length);
  }
  *out = made;
  return true;
}

bool StreamAnswer(RpcReader& r, RpcOldHeader* header, RpcByteStream** answer, ULONG* status) {
  *answer = nullptr;
  // Read into a local, because a bad stream or status found later must leave the caller's header
  // as it was.
  RpcOldHeader back{};
  bool has_header = false;
  RpcByteStream* returned = nullptr;
  if (!Header(r, &back, &has_header) || !OutStream(r, &returned)) return false;
  // The stream already has its own blocks here, so this exit must free them.
  if (!r.U32(status)) {
    FreeStream(returned);
    return false;
  }
  if (has_header && header != nullptr) *header = back;
  *answer = returned;
  return true;
}

}  // namespace wire
}  // namespace palrpc
