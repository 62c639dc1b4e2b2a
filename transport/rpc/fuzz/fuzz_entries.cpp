/*
 * Feeds arbitrary bytes to the RPC stubs and the telegram converters and returns false when a
 * property breaks. StubArgumentsInput picks a reader by the first byte and runs it directly on a
 * buffer in memory. The managers defined here are called by the stub under test; their return
 * value is the status the stub sends back, so they record bad arguments and the expected answer in
 * globals, which the entry function resets before the stub runs and inspects afterwards. The
 * stream allocator counts blocks for the leak check. TelegramFormsInput touches none of these
 * globals itself.
 */
#include "transport/rpc/fuzz/fuzz_entries.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/rpc/pal_rpc_interface.h"
#include "transport/rpc/telegram_forms.h"

namespace {

using palrpc::RpcByteStream;
using palrpc::RpcOldHeader;

long g_live_blocks = 0;

// The in parameters of the input being read: every stream a manager gets
// must point into them.
const BYTE* g_input_begin = nullptr;
const BYTE* g_input_end = nullptr;
bool g_bad_argument = false;

// What the byte stream managers answered, to compare with what the stub
// wrote back.
constexpr ULONG kManagerStatus = 0x1234;
constexpr ULONG kHeaderMark = 0x5A5A;
std::vector<BYTE> g_answer;
bool g_answered = false;

size_t Strlen(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A string of exactly max_chars characters fails, so with a limit of 1024 the longest accepted has
// 1023. The scan runs to the terminator, so an unterminated string is read past its storage.
void CheckString(const WCHAR* text, size_t max_chars) {
  if (text != nullptr && Strlen(text) >= max_chars) g_bad_argument = true;
}

void CheckStream(const RpcByteStream* s) {
  if (s == nullptr) return;
  if (s->Length == 0) {
    if (s->Data != nullptr) g_bad_argument = true;
    return;
  }
  // The pointer is tested against both ends before the subtraction, so the difference is never
  // negative when it is cast to size_t. With 10 bytes left after Data, a Length of 10 passes and
  // 11 fails.
  if (s->Data == nullptr || s->Data < g_input_begin || s->Data > g_input_end ||
      s->Length > static_cast<size_t>(g_input_end - s->Data)) {
    g_bad_argument = true;
    return;
  }
  // Every byte is read, so that the address sanitizer sees a bad view.
  volatile BYTE sum = 0;
  for (ULONG i = 0; i < s->Length; ++i) sum = static_cast<BYTE>(sum + s->Data[i]);
}

// Shared by both directions. Answers with a copy of at most the first 16 bytes of the message: a
// 40-byte message gives 16 bytes back, an empty one a stream with Length 0 and null Data, and a
// null message a null answer. The blocks come from the counting allocator, and the stub must free
// them after writing the answer.
error_status_t ByteStreamManager(RpcOldHeader* header, RpcByteStream* message,
                                 RpcByteStream** answer) {
  CheckStream(message);
  if (header != nullptr) header->Status = kHeaderMark;
  *answer = nullptr;
  g_answer.clear();
  g_answered = message != nullptr;
  if (message != nullptr) {
    const ULONG length = message->Length < 16 ? message->Length : 16;
    auto* made = static_cast<RpcByteStream*>(palrpc::MIDL_user_allocate(sizeof(RpcByteStream)));
    made->Length = length;
    made->Data = nullptr;
    if (length != 0) {
      made->Data = static_cast<BYTE*>(palrpc::MIDL_user_allocate(length));
      std::memcpy(made->Data, message->Data, length);
      g_answer.assign(message->Data, message->Data + length);
    }
    *answer = made;
  }
  return kManagerStatus;
}

// Reads a stub's answer of a byte stream call: it must be whole and hold
// what the manager answered.
bool ByteStreamAnswerReadsBack(const RpcBuffer& out, bool header_given) {
  RpcReader r(out.data(), out.size());
  RpcOldHeader header{};
  // StreamAnswer leaves the header alone when the answer carries none, so this 1 must survive if
  // the call had no header, and be replaced by kHeaderMark if it had one.
  header.Status = 1;
  RpcByteStream* answer = nullptr;
  ULONG status = 0;
  if (!palrpc::wire::StreamAnswer(r, &header, &answer, &status)) return false;
  bool ok = r.left() == 0 && status == kManagerStatus &&
            header.Status == (header_given ? kHeaderMark : 1u) && (answer != nullptr) == g_answered;
  if (ok && answer != nullptr)
    ok = answer->Length == g_answer.size() &&
         (answer->Length == 0 ? answer->Data == nullptr
                              : std::memcmp(answer->Data, g_answer.data(), answer->Length) == 0);
  // Freed even when ok is false, because the block count is compared after this returns.
  palrpc::FreeStream(answer);
  return ok;
}

bool AnswerInput(const BYTE* data, size_t size) {
  RpcReader r(data, size);
  RpcOldHeader header{};
  RpcByteStream* answer = reinterpret_cast<RpcByteStream*>(&header);  // must be overwritten
  ULONG status = 0;
  // Refused input is fine as long as the bogus pointer was replaced by null; there is nothing to
  // free then.
  if (!palrpc::wire::StreamAnswer(r, &header, &answer, &status)) return answer == nullptr;
  bool ok = true;
  if (answer != nullptr) {
    ok = (answer->Length == 0) == (answer->Data == nullptr);
    if (ok && answer->Length != 0)
      ok = answer->Data < data || answer->Data >= data + size;  // a copy, not a view
  }
  palrpc::FreeStream(answer);
  return ok;
}

}  // namespace

namespace palrpc {

void* MIDL_user_allocate(size_t size) {
  ++g_live_blocks;
  // malloc(0) may return null, which callers would take for a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

void MIDL_user_free(void* p) {
  // A null pointer was never counted, so freeing it must not lower the count.
  if (p != nullptr) --g_live_blocks;
  std::free(p);
}

namespace server {
error_status_t RPC_Connect(RpcHandleRecord* record, PCONTEXT_HANDLE_TYPE* context,
                           USHORT* client_id) {
  if (record == nullptr || context == nullptr || client_id == nullptr) g_bad_argument = true;
  *client_id = 1;
  return kManagerStatus;
}
error_status_t RPC_ClientListen(RpcHandleRecord* record, RpcBindStrings* strings,
                                PCONTEXT_HANDLE_TYPE* context, USHORT, const WCHAR* computer_name,
                                ULONG) {
  if (record == nullptr || strings == nullptr || context == nullptr) {
    g_bad_argument = true;
    return kManagerStatus;
  }
  for (const WCHAR* text : {strings->object_uuid, strings->protocol_sequence,
                            strings->network_address, strings->endpoint, strings->options})
    CheckString(text, 1024);
  CheckString(computer_name, 256);
  return kManagerStatus;
}
error_status_t RPC_Disconnect(RpcHandleRecord* record, USHORT) {
  if (record == nullptr) g_bad_argument = true;
  return kManagerStatus;
}
error_status_t RPC_ByteStreamToServer(RpcHandleRecord* record, USHORT, ULONG,
                                      RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (record == nullptr || answer == nullptr) g_bad_argument = true;
  return ByteStreamManager(header, message, answer);
}
error_status_t RPC_Shutdown() { return kManagerStatus; }
error_status_t RPC_Noop() { return kManagerStatus; }
error_status_t RPC_CheckClient(RpcHandleRecord* record, USHORT) {
  if (record == nullptr) g_bad_argument = true;
  return kManagerStatus;
}
// Nothing to release, since RPC_Connect here never sets a context.
void PCONTEXT_HANDLE_TYPE_rundown(PCONTEXT_HANDLE_TYPE) {}
}  // namespace server

namespace client {
// Present for the client stubs to link against: the inputs run callbacks, not outgoing calls. A
// null binding would make such a call throw RPC_S_INVALID_BINDING.
RPC_BINDING_HANDLE RpcHandleRecord_bind(RpcHandleRecord) { return nullptr; }
void RpcHandleRecord_unbind(RpcHandleRecord, RPC_BINDING_HANDLE) {}
error_status_t RPC_ByteStreamToClient(ULONG, RpcOldHeader* header, RpcByteStream* message,
                                      RpcByteStream** answer) {
  if (answer == nullptr) {
    g_bad_argument = true;
    return kManagerStatus;
  }
  return ByteStreamManager(header, message, answer);
}
error_status_t RPC_Listen_ok() { return kManagerStatus; }
error_status_t RPC_Listen_failed() { return kManagerStatus; }
error_status_t RPC_Listen_stop() { return kManagerStatus; }
}  // namespace client

}  // namespace palrpc

namespace rpcpal::fuzz {

long LiveStreamBlocks() { return g_live_blocks; }

bool StubArgumentsInput(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  // Values above 11 wrap round, so each first byte selects something: 12 is server procedure 0, 19
  // is callback 0 and 23 the answer reader.
  const unsigned choice = data[0] % 12u;
  // A private copy, exactly as long as the parameters, so that a read past
  // their end is an error the address sanitizer sees.
  std::vector<BYTE> in(data + 1, data + size);
  g_input_begin = in.data();
  g_input_end = in.data() + in.size();
  // The globals outlive one input, so what the previous one left must be cleared before the stub
  // runs.
  g_bad_argument = false;
  g_answered = false;
  g_answer.clear();
  const long blocks_before = g_live_blocks;

  bool ok = true;
  if (choice == 11) {
    ok = AnswerInput(in.data(), in.size());
  } else {
    const bool server = choice < palrpc::kProcedureCount;
    const ULONG number = server ? choice : choice - palrpc::kProcedureCount;
    const RPC_INTERFACE_SPEC& spec = server ? palrpc::server::kInterface : palrpc::client::kInterface;
    const RpcStubFunction stub = server ? spec.Procedures[number] : spec.Callbacks[number];
    RpcReader reader(in.data(), in.size());
    RpcBuffer out;
    RpcWriter writer(&out);
    const RPC_STATUS status = stub(reader, writer);
    if (status == RPC_S_OK) {
      const bool byte_stream = server ? number == palrpc::kRpcByteStreamToServer
                                      : number == palrpc::kRpcByteStreamToClient;
      if (byte_stream) {
        // The header flag sits after the record, client id and mode on the
        // server side, after the mode on the client side.
        const size_t flag_at = server ? 12 + 2 + 4 : 4;
        // On the server side the flag is at offset 18. The size test guards the index, and also
        // fails a stub that reports success on input too short to hold the flag.
        ok = in.size() > flag_at && ByteStreamAnswerReadsBack(out, in[flag_at] != 0);
      } else {
        size_t expected = 4;  // the manager's status
        // Context handle, client id and status make 14 bytes; the listen call returns the context
        // and the status only, 12 bytes.
        if (server && number == palrpc::kRpcConnect) expected = 8 + 2 + 4;
        if (server && number == palrpc::kRpcClientListen) expected = 8 + 4;
        RpcReader r(out.data(), out.size());
        const BYTE* status_bytes = nullptr;
        ULONG result = 0;
        ok = out.size() == expected && r.View(expected - 4, &status_bytes) && r.U32(&result) &&
             result == kManagerStatus;
      }
    } else {
      // Bad parameters fault the call; a context handle outside a call of
      // the runtime is unknown.
      ok = status == RPC_X_BAD_STUB_DATA || status == RPC_S_NO_CALL_ACTIVE;
    }
  }
  // The buffer dies with this call, so the range must not keep pointing at it.
  g_input_begin = g_input_end = nullptr;
  return ok && !g_bad_argument && g_live_blocks == blocks_before;
}

bool TelegramFormsInput(const uint8_t* data, size_t size) {
  auto get16 = [](const BYTE* p) { return static_cast<ULONG>(p[0] | p[1] << 8); };
  std::vector<BYTE> input(data, data + size);

  // The input as a telegram.
  RpcOldHeader header{};
  std::vector<BYTE> stream;
  const bool split = rpcpal::ToOldForm(input.data(), static_cast<DWORD>(input.size()), &header,
                                       &stream);
  // Bytes 2 and 3 hold the offset of the payload. It is read only when a whole header is there,
  // and ToOldForm must succeed exactly when the offset lies between the header size and the input
  // size, both included.
  const size_t offset = size >= kTelegramHeaderSize ? get16(input.data() + 2) : 0;
  const bool splittable =
      size >= kTelegramHeaderSize && offset >= kTelegramHeaderSize && offset <= size;
  if (split != splittable) return false;
  if (split) {
    RpcByteStream s{static_cast<ULONG>(stream.size()), stream.data()};
    std::vector<BYTE> rebuilt;
    if (rpcpal::FromOldForm(header, &s, &rebuilt) != 0) return false;
    // An offset beyond the header size leaves a gap that is not carried over: with 8 bytes of gap,
    // the rebuilt telegram is 8 bytes shorter than the input.
    const size_t payload = size - offset;
    if (rebuilt.size() != kTelegramHeaderSize + payload) return false;
    std::vector<BYTE> expected(input.begin(), input.begin() + kTelegramHeaderSize);
    expected[0] = 0x20;
    expected[1] = 0x10;
    expected[2] = static_cast<BYTE>(kTelegramHeaderSize);
    expected[3] = 0;
    std::memset(expected.data() + 12, 0, 4);  // reserved
    expected[22] = expected[23] = 0;          // only the low word of SendID travels
    expected[30] &= 1;                        // only the caller header flag travels
    expected[31] = 0;
    expected.insert(expected.end(), input.begin() + static_cast<std::ptrdiff_t>(offset),
                    input.end());
    if (rebuilt != expected) return false;
  }

  // The input as an older-form header and byte stream.
  if (size < sizeof(RpcOldHeader)) return true;
  RpcOldHeader old{};
  std::memcpy(&old, input.data(), sizeof old);
  std::vector<BYTE> old_stream(input.begin() + sizeof old, input.end());
  RpcByteStream s{static_cast<ULONG>(old_stream.size()),
                  old_stream.empty() ? nullptr : old_stream.data()};
  std::vector<BYTE> telegram;
  const error_status_t built = rpcpal::FromOldForm(old, &s, &telegram);
  // A stream too short for its prefix must be refused with this very status, not just any error.
  if (old_stream.size() < kOldStreamPrefix) return built == palrpc::kStatusInvalidParameter;
  if (built != 0) return false;
  RpcOldHeader back{};
  std::vector<BYTE> back_stream;
  if (!rpcpal::ToOldForm(telegram.data(), static_cast<DWORD>(telegram.size()), &back, &back_stream))
    return false;
  // Padding is not compared, and a nonzero flag comes back as 1: 0x80 in, 1 out.
  if (back.SendWord != old.SendWord || back.KindWord != old.KindWord ||
      back.SendToID != old.SendToID || back.Status != old.Status ||
      back.CallerHeaderFlag != (old.CallerHeaderFlag != 0 ? 1 : 0))
    return false;
  std::vector<BYTE> expected_stream = old_stream;
  // The first four bytes of the stream come back as kOldStreamPrefix in little-endian order
  // whatever they were; the rest must match byte for byte.
  expected_stream[0] = static_cast<BYTE>(kOldStreamPrefix);
  expected_stream[1] = expected_stream[2] = expected_stream[3] = 0;
  return back_stream == expected_stream;
}

}  // namespace rpcpal::fuzz
