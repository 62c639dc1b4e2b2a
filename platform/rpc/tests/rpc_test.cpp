// The RPC runtime: string bindings, calls and faults, callbacks inside a
// call, context handles with their rundown when a client process dies,
// cancellation, the current call's services, hostile frames, and the
// endpoint map. The server runs in the test process on a dynamic endpoint;
// clients run in the test process or in child processes of this binary.
#include "platform/rpc/rpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/utf.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "platform/rpc/rpc_wire.h"
#include "platform/thread/thread.h"
#include "tests/support/child_process.h"
#include "tests/support/instance_fixture.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// ---- the test interface ----------------------------------------------------

std::mutex g_lock;
// Signalled by Rundown after it adds a value; g_lock guards the set that waiters look at.
std::condition_variable g_changed;
// A multiset keeps duplicates, so a handle run down twice shows as a count of 2. The set is not
// cleared between tests, which is why each test opens contexts with values of its own.
std::multiset<ULONG> g_rundowns;  // context values run down
// Counts the Hold calls that saw their cancel event. It is not reset, so tests compare it with a
// value taken beforehand.
std::atomic<int> g_cancel_seen{0};
std::atomic<int> g_holding{0};        // Hold calls that reached the server
// While this is null, callbacks answer at once. A test that sets it has to put null back, or later
// callbacks would wait on a closed handle.
HANDLE g_release_callback = nullptr;  // client side: releases a blocked callback
// Thread of the latest callback. Tests that wait for a callback to start poll it for a nonzero
// value and set it back to 0 at their end.
std::atomic<DWORD> g_callback_thread{0};
std::atomic<ULONG64> g_last_association{0};

// The context "pointer" is really the number given to Open, so it is turned back into a number and
// there is nothing to free.
void Rundown(void* value) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_rundowns.insert(static_cast<ULONG>(reinterpret_cast<uintptr_t>(value)));
  g_changed.notify_all();
}

// The predicate is checked before the first wait, so a rundown that happened earlier is found at
// once.
bool WaitRundown(ULONG value, std::chrono::milliseconds timeout = 10s) {
  std::unique_lock<std::mutex> lock(g_lock);
  return g_changed.wait_for(lock, timeout, [&] { return g_rundowns.count(value) != 0; });
}

size_t Rundowns(ULONG value) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_rundowns.count(value);
}

// 0 Echo(in bytes) -> bytes
RPC_STATUS Echo(RpcReader& in, RpcWriter& out) {
  ULONG length = 0;
  const BYTE* data = nullptr;
  // The declared length is checked against the request before it is used: a request of only FF FF
  // FF 7F announces 0x7FFFFFFF bytes that are not there and is refused.
  if (!in.U32(&length) || !in.View(length, &data)) return RPC_X_BAD_STUB_DATA;
  out.U32(length);
  out.Bytes(data, length);
  return RPC_S_OK;
}

// 1 ViaCallback(in u32 count, in bytes): calls back callback 0 `count` times
// with the bytes and returns the last answer.
RPC_STATUS ViaCallback(RpcReader& in, RpcWriter& out) {
  ULONG count = 0, length = 0;
  const BYTE* data = nullptr;
  if (!in.U32(&count) || !in.U32(&length) || !in.View(length, &data)) return RPC_X_BAD_STUB_DATA;
  RpcBuffer request, answer;
  RpcWriter w(&request);
  w.U32(length);
  w.Bytes(data, length);
  RPC_STATUS status = RPC_S_OK;
  // The first failed callback ends the loop. A count of 0 makes no callback and reports RPC_S_OK
  // with an empty answer.
  for (ULONG i = 0; i < count && status == RPC_S_OK; ++i)
    status = RpcServerCallback(0, request, &answer);
  // The callback's status travels as data in a call that itself succeeds, so a client has to read
  // this field to learn that a callback failed.
  out.U32(static_cast<ULONG>(status));
  out.U32(static_cast<ULONG>(answer.size()));
  out.Bytes(answer.data(), answer.size());
  return RPC_S_OK;
}

// 2 Open(in u32 value, out context)
RPC_STATUS Open(RpcReader& in, RpcWriter& out) {
  ULONG value = 0;
  if (!in.U32(&value)) return RPC_X_BAD_STUB_DATA;
  // Token 0 asks for a new handle, whereas Hold and Close pass on the token they received. The
  // number itself is stored as the context value.
  RpcServerContextOut(out, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(value)), &Rundown);
  return RPC_S_OK;
}

// 3 Hold(in/out context, in u32 drop): waits for the call's cancel event (the
// client cancels or goes away); drop 1 sets the handle to null.
RPC_STATUS Hold(RpcReader& in, RpcWriter& out) {
  ULONG64 token = 0;
  void* value = nullptr;
  RPC_STATUS status = RpcServerContextIn(in, &token, &value);
  ULONG drop = 0;
  // A handle that does not belong to the calling association ends here, before the call is counted
  // or waits.
  if (status != RPC_S_OK) return status;
  in.U32(&drop);
  HANDLE cancel = nullptr;
  RpcServerInqCallCancelEvent(&cancel);
  // Counted before the wait, so that a test can tell when the call is inside the server and act on
  // it then.
  ++g_holding;
  // The limit of 20 seconds keeps a missed cancellation from blocking the server for good; such a
  // call ends without being counted.
  if (WaitForSingleObject(cancel, 20000) == WAIT_OBJECT_0) ++g_cancel_seen;
  // Passing the same token with a null value removes the handle, and Rundown is then not called
  // for it when the client goes away.
  RpcServerContextOut(out, token, drop != 0 ? nullptr : value, &Rundown);
  // Also reports whether the call can see its own cancellation by polling, next to the event used
  // above.
  out.U32(RpcTestCancel() == RPC_S_OK ? 1 : 0);
  return RPC_S_OK;
}

// 4 Close(in/out context): drops the handle without rundown.
RPC_STATUS Close(RpcReader& in, RpcWriter& out) {
  ULONG64 token = 0;
  void* value = nullptr;
  RPC_STATUS status = RpcServerContextIn(in, &token, &value);
  if (status != RPC_S_OK) return status;
  RpcServerContextOut(out, token, nullptr, &Rundown);
  return RPC_S_OK;
}

// 5 WhoAmI() -> local flag, association, caller address
RPC_STATUS WhoAmI(RpcReader&, RpcWriter& out) {
  // Starts at a value that is neither 0 nor 1, so a query that leaves it unset cannot pass for an
  // answer.
  UINT local = 9;
  ULONG64 association = 0;
  ULONG address = 0;
  // A null binding stands for the call running on this thread; outside a call the same query gives
  // RPC_S_NO_CALL_ACTIVE.
  I_RpcBindingIsClientLocal(nullptr, &local);
  RpcServerInqCallAssociation(&association);
  RpcServerInqCallerAddress(&address);
  g_last_association = association;
  out.U32(local);
  out.U64(association);
  out.U32(address);
  return RPC_S_OK;
}

// 6 AbortOwn(): aborts its own association (the caller's connection) and
// then makes a callback, which must fail.
RPC_STATUS AbortOwn(RpcReader&, RpcWriter& out) {
  ULONG64 association = 0;
  RpcServerInqCallAssociation(&association);
  // This closes the connection on which the present call arrived, so neither the callback below
  // nor the reply of this procedure can reach the client.
  RpcServerAbortAssociation(association);
  RpcBuffer request, answer;
  out.U32(static_cast<ULONG>(RpcServerCallback(0, request, &answer)));
  return RPC_S_OK;
}

// callback 0: echo, on the calling thread
RPC_STATUS EchoBack(RpcReader& in, RpcWriter& out) {
  // Stored before the wait below, because tests take a nonzero value as the sign that the callback
  // is running and may be blocked.
  g_callback_thread = GetCurrentThreadId();
  ULONG length = 0;
  const BYTE* data = nullptr;
  if (!in.U32(&length) || !in.View(length, &data)) {
    if (length == 0 && in.ok()) return RPC_S_OK;
    return RPC_X_BAD_STUB_DATA;
  }
  if (g_release_callback != nullptr) WaitForSingleObject(g_release_callback, 20000);
  out.Bytes(data, length);
  return RPC_S_OK;
}

// The position in the table is the procedure number that clients pass to RpcClientCall. Reordering
// it changes which procedure 0 to 6 reach, and a new entry also needs a higher count in both
// interface specs.
const RpcStubFunction kProcedures[] = {&Echo,  &ViaCallback, &Open,    &Hold,
                                       &Close, &WhoAmI,      &AbortOwn};
const RpcStubFunction kCallbacks[] = {&EchoBack};
// The 7 and the 1 are the lengths of the two tables and have to follow them; a call to procedure
// 99 is refused because it lies beyond the 7.
const RPC_INTERFACE_SPEC kTestInterface = {
    {0x6b1c2e40, 0x5d1a, 0x4c7e, {0x9a, 0x01, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70}},
    1,
    0,
    kProcedures,
    7,
    kCallbacks,
    1};
// Differs from kTestInterface in the first UUID field alone (…40 against …41) and is not
// registered, so a call through it has to end in RPC_S_UNKNOWN_IF.
const RPC_INTERFACE_SPEC kOtherInterface = {
    {0x6b1c2e41, 0x5d1a, 0x4c7e, {0x9a, 0x01, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f, 0x70}},
    1,
    0,
    kProcedures,
    7,
    kCallbacks,
    1};

std::u16string W(const std::string& s) { return zyl::platform::Utf8ToUtf16Lossy(s); }

RPC_BINDING_HANDLE Bind(const std::string& text) {
  RPC_BINDING_HANDLE binding = nullptr;
  // A named copy is needed because the call takes a pointer to writable characters.
  std::u16string wide = W(text);
  // An EXPECT and not an ASSERT, since a fatal assertion can stand only in a function that returns
  // void.
  EXPECT_EQ(RpcBindingFromStringBindingW(wide.data(), &binding), RPC_S_OK) << text;
  return binding;
}

// Sends the length and the bytes to procedure 0 and unpacks the same layout from the reply.
// `answer` is written only on success, so after a failure it still holds what an earlier call left
// there.
RPC_STATUS CallEcho(RPC_BINDING_HANDLE binding, const RpcBuffer& data, RpcBuffer* answer,
                    RPC_IF_HANDLE iface = &kTestInterface) {
  RpcBuffer in, out;
  RpcWriter w(&in);
  w.U32(static_cast<ULONG>(data.size()));
  w.Bytes(data.data(), data.size());
  RPC_STATUS status = RpcClientCall(binding, iface, 0, in, &out);
  if (status != RPC_S_OK) return status;
  RpcReader r(out.data(), out.size());
  ULONG length = 0;
  const BYTE* bytes = nullptr;
  if (!r.U32(&length) || !r.View(length, &bytes)) return RPC_X_BAD_STUB_DATA;
  answer->assign(bytes, bytes + length);
  return RPC_S_OK;
}

// The term i >> 8 makes blocks of 256 bytes differ, so lost or swapped blocks show up: with seed
// 5, byte 0 is 5 and byte 256 is (7941 ^ 1) cut to 8 bits, which is 4.
RpcBuffer Pattern(size_t n, unsigned seed) {
  RpcBuffer b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>((i * 31 + seed) ^ (i >> 8));
  return b;
}

// The server of this process, on a dynamic endpoint, for the whole suite.
class RpcRuntime : public ::testing::Test {
 protected:
  // Brings the server up in the order it needs: the instance, a transport, the interface, the port
  // that was picked, the endpoint map entry, and last the listening. A failed ASSERT stops the
  // sequence there.
  static void SetUpTestSuite() {
    instance_ = new zyl::test::TempInstance();
    std::u16string seq = u"ncacn_ip_tcp";
    // No port is named here; the runtime picks one, and the code below reads it out of the
    // server's own binding string.
    ASSERT_EQ(RpcServerUseProtseqW(seq.data(), 64, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerRegisterIf(&kTestInterface, nullptr, nullptr), RPC_S_OK);
    RPC_BINDING_VECTOR* vector = nullptr;
    ASSERT_EQ(RpcServerInqBindings(&vector), RPC_S_OK);
    RPC_WSTR text = nullptr;
    ASSERT_EQ(RpcBindingToStringBindingW(vector->BindingH[0], &text), RPC_S_OK);
    RPC_WSTR endpoint = nullptr;
    // Parse skips null outputs, so only the endpoint is allocated and has to be freed.
    ASSERT_EQ(RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr),
              RPC_S_OK);
    port_ = zyl::platform::Utf16ToUtf8Lossy(endpoint);
    RpcStringFreeW(&text);
    RpcStringFreeW(&endpoint);
    ASSERT_EQ(RpcEpRegisterW(&kTestInterface, vector, nullptr, nullptr), RPC_S_OK);
    RpcBindingVectorFree(&vector);
    // The last argument asks the call to return at once instead of blocking until the server
    // stops. The repeated call checks that a second listen is refused while the first is active.
    ASSERT_EQ(RpcServerListen(1, 64, 1), RPC_S_OK);
    ASSERT_EQ(RpcServerListen(1, 64, 1), static_cast<RPC_STATUS>(RPC_S_ALREADY_LISTENING));
  }
  // The stop comes first, because the wait returns only when listening has ended. The instance
  // goes last, after the server has finished with it.
  static void TearDownTestSuite() {
    EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
    EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
    RpcServerUnregisterIf(nullptr, nullptr, 0);
    delete instance_;
  }
  static std::string Binding() { return "ncacn_ip_tcp:127.0.0.1[" + port_ + "]"; }
  static std::string port_;
  static zyl::test::TempInstance* instance_;
};
std::string RpcRuntime::port_;
zyl::test::TempInstance* RpcRuntime::instance_ = nullptr;

// ---- string bindings -------------------------------------------------------

struct StringBindingCase {
  // An empty string means that the part is left out; `text` is the composed form expected for the
  // row.
  const char* object;
  const char* address;
  const char* endpoint;
  const char* options;
  const char* text;
};

TEST(RpcStringBinding, ComposeAndParseRoundTrip) {
  const StringBindingCase cases[] = {
      {"f7529914-2a57-4c7a-9b18-614be73c9276", "10.1.2.3", "5150", "",
       "f7529914-2a57-4c7a-9b18-614be73c9276@ncacn_ip_tcp:10.1.2.3[5150]"},
      {"", "", "", "", "ncacn_ip_tcp:"},
      {"", "host", "", "", "ncacn_ip_tcp:host"},
      {"", "host", "80", "opt", "ncacn_ip_tcp:host[80,opt]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::u16string o = W(c.object), p = u"ncacn_ip_tcp", a = W(c.address), e = W(c.endpoint),
                   op = W(c.options);
    RPC_WSTR text = nullptr;
    ASSERT_EQ(RpcStringBindingComposeW(o.data(), p.data(), a.data(), e.data(), op.data(), &text),
              RPC_S_OK);
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(text), c.text);
    // Parse fills all five outputs. Parts absent from the text come back as allocated empty
    // strings, not as null, which is why they can be converted and compared directly and all have
    // to be freed.
    RPC_WSTR parts[5] = {};
    ASSERT_EQ(RpcStringBindingParseW(text, &parts[0], &parts[1], &parts[2], &parts[3], &parts[4]),
              RPC_S_OK);
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(parts[0]), c.object);
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(parts[1]), "ncacn_ip_tcp");
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(parts[2]), c.address);
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(parts[3]), c.endpoint);
    EXPECT_EQ(zyl::platform::Utf16ToUtf8Lossy(parts[4]), c.options);
    for (auto& part : parts) RpcStringFreeW(&part);
    RpcStringFreeW(&text);
  }
}

TEST(RpcStringBinding, RefusesWhatItCannotBind) {
  // Parse refuses "no-colon" and the text without a closing bracket. The other rows split without
  // error, for example into the endpoint "12a", and are refused when the parts are turned into a
  // binding.
  const struct {
    const char* text;
    RPC_STATUS status;
  } cases[] = {
      {"ncalrpc:[x]", static_cast<RPC_STATUS>(RPC_S_PROTSEQ_NOT_SUPPORTED)},
      {"no-colon", static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING)},
      {"ncacn_ip_tcp:host[12a]", static_cast<RPC_STATUS>(RPC_S_INVALID_ENDPOINT_FORMAT)},
      {"ncacn_ip_tcp:host[70000]", static_cast<RPC_STATUS>(RPC_S_INVALID_ENDPOINT_FORMAT)},
      {"not-a-uuid@ncacn_ip_tcp:host[1]", static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_UUID)},
      {"ncacn_ip_tcp:host[1", static_cast<RPC_STATUS>(RPC_S_INVALID_STRING_BINDING)},
  };
  for (const auto& c : cases) {
    std::u16string text = W(c.text);
    // Starts as a non-null value, so the null check below proves that a refused string clears the
    // output.
    RPC_BINDING_HANDLE binding = reinterpret_cast<RPC_BINDING_HANDLE>(1);
    EXPECT_EQ(RpcBindingFromStringBindingW(text.data(), &binding), c.status) << c.text;
    EXPECT_EQ(binding, nullptr);
  }
  // A value that was not handed out as a binding has to be recognised and answered with a status.
  RPC_BINDING_HANDLE junk = reinterpret_cast<RPC_BINDING_HANDLE>(0x1234);
  EXPECT_EQ(RpcBindingFree(&junk), static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING));
}

// ---- calls -------------------------------------------------------------------

TEST_F(RpcRuntime, EchoesEverySizeAndFaultsUnknownInterfaceAndProcedure) {
  RPC_BINDING_HANDLE binding = Bind(Binding());
  // The sizes cover an empty body, a single byte and bodies sent in pieces. The 1 MiB case with
  // its 4-byte length field exceeds four reading steps of 256 KiB.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{1} << 20}) {
    RpcBuffer answer;
    const RpcBuffer data = Pattern(size, static_cast<unsigned>(size));
    ASSERT_EQ(CallEcho(binding, data, &answer), RPC_S_OK) << size;
    EXPECT_EQ(answer, data) << size;
  }
  RpcBuffer answer, out;
  EXPECT_EQ(CallEcho(binding, {1, 2}, &answer, &kOtherInterface),
            static_cast<RPC_STATUS>(RPC_S_UNKNOWN_IF));
  // Procedure numbers run from 0 to 6, so 99 is out of range although the interface itself is
  // known.
  EXPECT_EQ(RpcClientCall(binding, &kTestInterface, 99, {}, &out),
            static_cast<RPC_STATUS>(RPC_S_PROCNUM_OUT_OF_RANGE));
  // Bad stub data in a request faults only that call.
  EXPECT_EQ(RpcClientCall(binding, &kTestInterface, 0, {0xFF, 0xFF, 0xFF, 0x7F}, &out),
            static_cast<RPC_STATUS>(RPC_X_BAD_STUB_DATA));
  // After three faults the same binding still has to work: a fault ends a call, not the
  // connection.
  ASSERT_EQ(CallEcho(binding, {7}, &answer), RPC_S_OK);
  RpcBindingFree(&binding);
}

TEST_F(RpcRuntime, CallbacksRunOnTheCallingThreadInsideTheCall) {
  RPC_BINDING_HANDLE binding = Bind(Binding());
  // 300000 bytes are more than one reading step of 262144, so request, callbacks and reply all
  // carry bodies read in several steps.
  const RpcBuffer data = Pattern(300000, 5);
  RpcBuffer in, out;
  RpcWriter w(&in);
  w.U32(3);
  w.U32(static_cast<ULONG>(data.size()));
  w.Bytes(data.data(), data.size());
  // Cleared so that the comparison below cannot be met by an id left over from an earlier
  // callback.
  g_callback_thread = 0;
  ASSERT_EQ(RpcClientCall(binding, &kTestInterface, 1, in, &out), RPC_S_OK);
  // The thread blocked in RpcClientCall runs the callbacks itself, so a callback sees the caller's
  // thread id.
  EXPECT_EQ(g_callback_thread.load(), GetCurrentThreadId());
  RpcReader r(out.data(), out.size());
  // The status starts at 1, so the check against 0 holds only if the reply really supplied it.
  ULONG status = 1, length = 0;
  const BYTE* bytes = nullptr;
  ASSERT_TRUE(r.U32(&status) && r.U32(&length) && r.View(length, &bytes));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(RpcBuffer(bytes, bytes + length), data);
  RpcBindingFree(&binding);
}

TEST_F(RpcRuntime, ABlockedCallbackOfOneCallDoesNotHoldOtherCalls) {
  RPC_BINDING_HANDLE binding = Bind(Binding());
  // A manual-reset event stays set once signalled, so a callback that begins to wait after
  // SetEvent is released as well.
  g_release_callback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread blocked([&] {
    RpcBuffer in, out;
    RpcWriter w(&in);
    w.U32(1);
    w.U32(1);
    w.U8(9);
    EXPECT_EQ(RpcClientCall(binding, &kTestInterface, 1, in, &out), RPC_S_OK);
  });
  ASSERT_TRUE(zyl::test::WaitUntil([] { return g_callback_thread.load() != 0; }, 10s));
  // The same association answers other calls meanwhile.
  RpcBuffer answer;
  EXPECT_EQ(CallEcho(binding, {1, 2, 3}, &answer), RPC_S_OK);
  EXPECT_EQ(answer, (RpcBuffer{1, 2, 3}));
  // The order matters: the event is set so that the blocked call can end, the thread is joined,
  // and only then is the handle closed. Closing it earlier would take it away from a waiting
  // callback.
  SetEvent(g_release_callback);
  blocked.join();
  CloseHandle(g_release_callback);
  g_release_callback = nullptr;
  g_callback_thread = 0;
  RpcBindingFree(&binding);
}

TEST_F(RpcRuntime, CurrentCallKnowsItsAssociationAndALocalCaller) {
  RPC_BINDING_HANDLE a = Bind(Binding());
  // The same address gives a second binding with a connection of its own; the checks below expect
  // a different association id for it.
  RPC_BINDING_HANDLE b = Bind(Binding());
  // The lambda returns nothing so that ASSERT can be used in it. A failure there leaves the
  // lambda, not the test.
  auto who = [](RPC_BINDING_HANDLE binding, ULONG* local, ULONG64* association, ULONG* address) {
    RpcBuffer out;
    ASSERT_EQ(RpcClientCall(binding, &kTestInterface, 5, {}, &out), RPC_S_OK);
    RpcReader r(out.data(), out.size());
    ASSERT_TRUE(r.U32(local) && r.U64(association) && r.U32(address));
  };
  ULONG local = 0, address = 0;
  ULONG64 first = 0, again = 0, other = 0;
  who(a, &local, &first, &address);
  EXPECT_EQ(local, 1u);
  // The address is in network byte order, so it is compared with the converted constant.
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  who(a, &local, &again, &address);
  who(b, &local, &other, &address);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // Outside a call there is no current call.
  UINT l = 0;
  EXPECT_EQ(I_RpcBindingIsClientLocal(nullptr, &l), static_cast<RPC_STATUS>(RPC_S_NO_CALL_ACTIVE));
  RpcBindingFree(&a);
  RpcBindingFree(&b);
}

TEST_F(RpcRuntime, AbortedAssociationFailsItsCallbackAndTheCall) {
  RPC_BINDING_HANDLE binding = Bind(Binding());
  RpcBuffer out;
  // The server answers after closing the connection: the client sees the call fail.
  EXPECT_EQ(RpcClientCall(binding, &kTestInterface, 6, {}, &out),
            static_cast<RPC_STATUS>(RPC_S_CALL_FAILED));
  // The next call opens a new connection.
  RpcBuffer answer;
  EXPECT_EQ(CallEcho(binding, {4}, &answer), RPC_S_OK);
  RpcBindingFree(&binding);
}

// ---- context handles ---------------------------------------------------------

void* OpenContext(RPC_BINDING_HANDLE binding, ULONG value) {
  RpcBuffer in, out;
  RpcWriter w(&in);
  w.U32(value);
  std::shared_ptr<void> association;
  // The call also hands back the association it ran on. The new context has to be tied to that
  // one, because the server accepts the handle on no other connection.
  EXPECT_EQ(RpcClientCall(binding, &kTestInterface, 2, in, &out, &association), RPC_S_OK);
  RpcReader r(out.data(), out.size());
  void* context = nullptr;
  EXPECT_TRUE(RpcClientContextOut(r, association, &context));
  return context;
}

TEST_F(RpcRuntime, ContextHandleBelongsToItsAssociation) {
  RPC_BINDING_HANDLE a = Bind(Binding());
  RPC_BINDING_HANDLE b = Bind(Binding());
  void* context = OpenContext(a, 101);
  ASSERT_NE(context, nullptr);
  // Named on another connection: refused, nothing run down.
  RpcBuffer in, out;
  RpcWriter w(&in);
  // This writes the handle's wire form into `in`. The buffer is reused for the three Close calls
  // below, so all of them name the same server handle.
  RpcClientContextIn(w, context);
  EXPECT_EQ(RpcClientCall(b, &kTestInterface, 4, in, &out),
            static_cast<RPC_STATUS>(RPC_X_SS_CONTEXT_MISMATCH));
  // Closed on its own: dropped without rundown, and gone for a second close.
  std::shared_ptr<void> association;
  ASSERT_EQ(RpcClientCall(a, &kTestInterface, 4, in, &out, &association), RPC_S_OK);
  RpcReader r(out.data(), out.size());
  ASSERT_TRUE(RpcClientContextOut(r, association, &context));
  EXPECT_EQ(context, nullptr);
  // `context` is null by now, but `in` still holds the bytes of the closed handle; the server has
  // to refuse them instead of closing it twice.
  EXPECT_EQ(RpcClientCall(a, &kTestInterface, 4, in, &out),
            static_cast<RPC_STATUS>(RPC_X_SS_CONTEXT_MISMATCH));
  RpcBindingFree(&a);
  RpcBindingFree(&b);
  // No other test uses 101, so a count of 0 shows that neither the refused call nor the Close led
  // to Rundown.
  EXPECT_EQ(Rundowns(101), 0u);
}

// A client process: opens context handles (values from the arguments), one
// of them held by a long call, says "open" and waits to be killed.
ZYL_CHILD(rpc_context_client) {
  // Exit codes 2 and 3 separate a bad binding from a failed Open. Past that point the process is
  // expected to be killed.
  RPC_BINDING_HANDLE binding = nullptr;
  std::u16string text = W(args.at(0));
  if (RpcBindingFromStringBindingW(text.data(), &binding) != RPC_S_OK) return 2;
  void* idle = OpenContext(binding, 201);
  void* held = OpenContext(binding, 202);
  void* dropped = OpenContext(binding, 203);
  if (idle == nullptr || held == nullptr || dropped == nullptr) return 3;
  // The detached threads use the locals of this function by reference. That holds because the
  // function stays in ChildHear while they block in their calls.
  std::thread([&] {
    RpcBuffer in, out;
    RpcWriter w(&in);
    RpcClientContextIn(w, held);
    w.U32(0);
    RpcClientCall(binding, &kTestInterface, 3, in, &out);
  }).detach();
  std::thread([&] {
    RpcBuffer in, out;
    RpcWriter w(&in);
    RpcClientContextIn(w, dropped);
    // Drop 1 makes Hold return a null handle, so value 203 must not be run down even though its
    // client dies during the call.
    w.U32(1);
    RpcClientCall(binding, &kTestInterface, 3, in, &out);
  }).detach();
  zyl::test::ChildSay("open");
  zyl::test::ChildHear(60s);
  return 0;
}

TEST_F(RpcRuntime, ClientProcessDeathRunsDownItsContextHandles) {
  // Both counters grow over the whole run, so the increase by 2 is measured from here.
  const int before = g_cancel_seen.load();
  const int holding = g_holding.load();
  auto child = zyl::test::ChildProcess::Start("rpc_context_client", {Binding()});
  ASSERT_TRUE(child.WaitForLine("open", 20s));
  // Both long calls are in the server before the client dies.
  ASSERT_TRUE(zyl::test::WaitUntil([&] { return g_holding.load() >= holding + 2; }, 10s));
  // Killing the process leaves it no chance to close its handles; the server has to notice from
  // the end of the connection.
  child.Kill();
  child.Wait(10s);
  // The idle handle at once, the held one when its call returns; the one
  // set to null by its call never.
  EXPECT_TRUE(WaitRundown(201));
  EXPECT_TRUE(WaitRundown(202));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return g_cancel_seen.load() >= before + 2; }, 10s));
  EXPECT_EQ(Rundowns(203), 0u);
  // WaitRundown shows that a rundown happened at least once; the exact count rules out a second
  // one for the same handle.
  EXPECT_EQ(Rundowns(201), 1u);
  EXPECT_EQ(Rundowns(202), 1u);
}

// ---- cancellation ------------------------------------------------------------

TEST_F(RpcRuntime, CancelledCallReturnsAtOnceAndTheServerLearnsOfIt) {
  RPC_BINDING_HANDLE binding = Bind(Binding());
  void* context = OpenContext(binding, 301);
  const int before = g_cancel_seen.load();
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // CreateThread takes a plain function pointer, so the lambda cannot capture and gets its data
  // through this struct. The struct lives on the test's stack, and `status` is read only after the
  // thread has ended.
  struct Args {
    RPC_BINDING_HANDLE binding;
    void* context;
    HANDLE started;
    RPC_STATUS status;
  } args{binding, context, started, 0};
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* a = static_cast<Args*>(p);
        // With a timeout of 0 the cancelled call gives up at once instead of waiting for the
        // server to finish. The setting belongs to the calling thread, so it is made here and not
        // in the test body.
        RpcMgmtSetCancelTimeout(0);
        RpcBuffer in, out;
        RpcWriter w(&in);
        RpcClientContextIn(w, a->context);
        w.U32(0);
        // Signalled before the call begins, so the cancellation may arrive before, during or after
        // the sending of the request. The result has to be the same each time.
        SetEvent(a->started);
        a->status = RpcClientCall(a->binding, &kTestInterface, 3, in, &out);
        return 0;
      },
      &args, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(started, 10000), WAIT_OBJECT_0);
  // Cancelling before the call reached the server is kept for the call.
  ASSERT_EQ(RpcCancelThread(thread), RPC_S_OK);
  // Hold would wait 20 seconds if it were not cancelled, so an end within 10 shows that the
  // cancellation and not the time limit released the call.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(args.status, static_cast<RPC_STATUS>(RPC_S_CALL_CANCELLED));
  EXPECT_TRUE(zyl::test::WaitUntil([&] { return g_cancel_seen.load() > before; }, 10s));
  CloseHandle(thread);
  CloseHandle(started);
  EXPECT_EQ(RpcCancelThread(nullptr), static_cast<RPC_STATUS>(RPC_S_INVALID_ARG));
  // Releases the client's side of the handle without a call to the server.
  RpcSsDestroyClientContext(&context);
  RpcBindingFree(&binding);
}

// ---- failures ----------------------------------------------------------------

ZYL_CHILD(rpc_echo_server) {
  // A server in a process of its own that a test can kill. It makes no endpoint map entry, so its
  // port is passed to the parent on the output line.
  std::u16string seq = u"ncacn_ip_tcp";
  if (RpcServerUseProtseqW(seq.data(), 8, nullptr) != RPC_S_OK) return 2;
  RpcServerRegisterIf(&kTestInterface, nullptr, nullptr);
  RPC_BINDING_VECTOR* vector = nullptr;
  RpcServerInqBindings(&vector);
  RPC_WSTR text = nullptr, endpoint = nullptr;
  RpcBindingToStringBindingW(vector->BindingH[0], &text);
  RpcStringBindingParseW(text, nullptr, nullptr, nullptr, &endpoint, nullptr);
  if (RpcServerListen(1, 8, 1) != RPC_S_OK) return 3;
  // Sent after listening has begun, so the parent can connect as soon as it has read the line.
  zyl::test::ChildSay("port " + zyl::platform::Utf16ToUtf8Lossy(endpoint));
  zyl::test::ChildHear(60s);
  return 0;
}

TEST(RpcFailures, ServerKilledDuringACallAndServerAbsent) {
  zyl::test::TempInstance instance;
  auto server = zyl::test::ChildProcess::Start("rpc_echo_server");
  auto line = server.ReadLine(20s);
  // rfind with position 0 tests for the prefix. The 5 characters of "port " are then cut off, so
  // "port 5150" leaves "5150" for the binding.
  ASSERT_TRUE(line && line->rfind("port ", 0) == 0);
  const std::string binding_text = "ncacn_ip_tcp:127.0.0.1[" + line->substr(5) + "]";
  RPC_BINDING_HANDLE binding = Bind(binding_text);
  RpcBuffer answer;
  // This call proves that the server answers and leaves a connection open, which the later kill
  // then breaks.
  ASSERT_EQ(CallEcho(binding, {1}, &answer), RPC_S_OK);
  // A call that waits in the server (on a callback this thread holds).
  g_release_callback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Written by the caller thread and read by the test, hence atomic.
  std::atomic<RPC_STATUS> status{0};
  std::thread caller([&] {
    RpcBuffer in, out;
    RpcWriter w(&in);
    // The request asks for two callbacks with a body of one byte. The first one is held by the
    // event, so the call is still unfinished when the server dies.
    w.U32(2);
    w.U32(1);
    w.U8(1);
    status = RpcClientCall(binding, &kTestInterface, 1, in, &out);
    // ViaCallback reports a failed callback inside a successful reply. Taking over the inner
    // status keeps such a reply from passing as success.
    if (status == RPC_S_OK) {
      RpcReader r(out.data(), out.size());
      ULONG inner = 0;
      r.U32(&inner);
      status = static_cast<RPC_STATUS>(inner);
    }
  });
  ASSERT_TRUE(zyl::test::WaitUntil([] { return g_callback_thread.load() != 0; }, 10s));
  // The server dies while the callback is still held, so no reply can have been produced. The
  // event is released afterwards so that the caller can come back and be joined.
  server.Kill();
  server.Wait(10s);
  SetEvent(g_release_callback);
  caller.join();
  EXPECT_EQ(status.load(), static_cast<RPC_STATUS>(RPC_S_CALL_FAILED));
  CloseHandle(g_release_callback);
  g_release_callback = nullptr;
  g_callback_thread = 0;
  // The old connection is gone and nothing listens on the port any more, so the attempt to open a
  // new one fails.
  EXPECT_EQ(CallEcho(binding, {1}, &answer), static_cast<RPC_STATUS>(RPC_S_SERVER_UNAVAILABLE));
  RpcBindingFree(&binding);
  // Without an endpoint, a remote address cannot be resolved.
  RPC_BINDING_HANDLE remote = Bind("ncacn_ip_tcp:10.213.9.9");
  EXPECT_EQ(CallEcho(remote, {1}, &answer), static_cast<RPC_STATUS>(EPT_S_NOT_REGISTERED));
  RpcBindingFree(&remote);
}

TEST_F(RpcRuntime, EndpointMapResolvesAnEmptyLocalEndpoint) {
  RPC_BINDING_HANDLE binding = Bind("ncacn_ip_tcp:");
  RpcBuffer answer;
  EXPECT_EQ(CallEcho(binding, {8, 9}, &answer), RPC_S_OK);
  EXPECT_EQ(answer, (RpcBuffer{8, 9}));
  RpcBindingFree(&binding);
}

TEST_F(RpcRuntime, ConnectedPeerIsKnownOnlyWhileTheConnectionIsOpen) {
  // The endpoint comes from the endpoint map, so the caller learns the
  // server's port only from the connection.
  RPC_BINDING_HANDLE binding = Bind("ncacn_ip_tcp:127.0.0.1");
  ULONG address = 0;
  USHORT port = 0;
  // Creating a binding does not connect it; the first call does.
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, &address, &port),
            static_cast<RPC_STATUS>(RPC_S_NOT_CONNECTED));
  RpcBuffer answer;
  ASSERT_EQ(CallEcho(binding, {3}, &answer), RPC_S_OK);
  ASSERT_EQ(RpcBindingInqConnectedPeer(binding, &address, &port), RPC_S_OK);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  // The port is given in host byte order, unlike the address, so its decimal text can be compared
  // with the endpoint string.
  EXPECT_EQ(std::to_string(port), port_);
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, nullptr, &port),
            static_cast<RPC_STATUS>(RPC_S_INVALID_ARG));
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, &address, nullptr),
            static_cast<RPC_STATUS>(RPC_S_INVALID_ARG));
  // A reset connection is no longer there; the next call opens a new one.
  ASSERT_EQ(RpcBindingReset(binding), RPC_S_OK);
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, &address, &port),
            static_cast<RPC_STATUS>(RPC_S_NOT_CONNECTED));
  ASSERT_EQ(CallEcho(binding, {4}, &answer), RPC_S_OK);
  // Cleared so that the value checked below has to come from the new connection and not from the
  // query before the reset.
  port = 0;
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, &address, &port), RPC_S_OK);
  EXPECT_EQ(std::to_string(port), port_);
  RpcBindingFree(&binding);
  EXPECT_EQ(RpcBindingInqConnectedPeer(binding, &address, &port),
            static_cast<RPC_STATUS>(RPC_S_INVALID_BINDING));
}

// Connects without the client runtime, so a test can send bytes that RpcClientCall would not
// produce. Returns -1 on failure; otherwise the caller closes the descriptor.
int RawConnect(const std::string& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads and drops whatever arrives until the stream ends, so a reply sent before the close does
// not disturb the result.
bool ClosedByPeer(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[64];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    // The receive timeout of 10 seconds shows up as EAGAIN or EWOULDBLOCK and means that the
    // connection is still open. Other errors, such as a reset, count as closed.
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// The wire code's own encoder is local to its file. Writing the bytes separately here also checks
// the header layout against a second implementation.
void Le32(BYTE* p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// A frame's body is held as its bytes arrive: a header that declares a large
// body and a peer that then sends little or nothing cost only what was sent;
// a body of several reading steps arrives whole and in order.
TEST(RpcConnection, BodyMemoryFollowsTheBytesReceived) {
  // `declared` goes into the header and `sent` is what really follows it; `received` is the
  // expected result of Receive.
  struct Case {
    const char* name;
    size_t declared;
    size_t sent;
    bool received;
  };
  const Case cases[] = {
      {"largest body, nothing sent", zyl::rpc::kMaxFrameBody, 0, false},
      {"largest body, a little sent", zyl::rpc::kMaxFrameBody, 1000, false},
      {"body of several steps", 3 * zyl::rpc::kFrameBodyStep + 17, 3 * zyl::rpc::kFrameBodyStep + 17,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The reader owns fds[1] and closes it when the loop body ends; fds[0] stays with the test and
    // is closed by hand.
    zyl::rpc::Connection reader(fds[1]);
    std::vector<BYTE> bytes(zyl::rpc::kFrameHeaderSize + c.sent);
    // The header is laid out by hand: magic at 0, version at 4, type at 5, call at 8, number at
    // 12, length at 20. The status at 16 keeps the vector's zeros.
    Le32(bytes.data(), zyl::rpc::kFrameMagic);
    Le32(bytes.data() + 8, 7);
    Le32(bytes.data() + 12, 3);
    Le32(bytes.data() + 20, static_cast<ULONG>(c.declared));
    bytes[4] = zyl::rpc::kFrameVersion;
    bytes[5] = static_cast<BYTE>(zyl::rpc::FrameType::kResponse);
    // The factor 31 makes neighbouring bytes differ, so a step stored at the wrong offset would
    // break the comparison. The longest body has 786449 bytes: three full steps and one of 17.
    for (size_t i = 0; i < c.sent; ++i) bytes[24 + i] = static_cast<BYTE>(i * 31 + 5);
    // The writer runs beside the reader: the body is larger than a socket
    // buffer. It ends when everything is written or the reader is gone.
    std::thread writer([&] {
      const BYTE* p = bytes.data();
      size_t left = bytes.size();
      // send may take less than asked, hence the loop. The half-close behind it gives the reader
      // an end of stream; without it, Receive would wait forever for the missing part of a short
      // body.
      while (left > 0) {
        const ssize_t n = ::send(fds[0], p, left, MSG_NOSIGNAL);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
      ::shutdown(fds[0], SHUT_WR);
    });
    zyl::rpc::Frame frame;
    const bool received = reader.Receive(&frame);
    // The join has to come before fds[0] is closed, since the writer still uses that descriptor.
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(received, c.received);
    if (received) {
      EXPECT_EQ(frame.type, zyl::rpc::FrameType::kResponse);
      EXPECT_EQ(frame.call, 7u);
      EXPECT_EQ(frame.number, 3u);
      EXPECT_TRUE(std::equal(frame.body.begin(), frame.body.end(), bytes.begin() + 24,
                             bytes.end()));
      EXPECT_EQ(frame.body.size(), c.declared);
    } else {
      // At most one step beyond the received bytes is requested, and the factor 2 allows for a
      // vector that doubles its capacity. With 1000 bytes sent the limit is 2 * (1000 + 262144) =
      // 526288.
      EXPECT_LE(frame.body.capacity(), 2 * (c.sent + zyl::rpc::kFrameBodyStep));
    }
  }
}

TEST_F(RpcRuntime, HostileFramesCloseOnlyTheirConnection) {
  struct Hostile {
    const char* name;
    ULONG magic;
    BYTE type;
    ULONG length;
  };
  // Each row breaks one rule. The first three fail the checks in Receive: magic, a type above 7,
  // and a length above kMaxFrameBody. The last is a well-formed frame of type 2, so it passes
  // Receive and has to be refused by the server's handling of frame types.
  const Hostile cases[] = {
      {"wrong magic", 0x11223344u, 1, 0},
      {"unknown type", 0x4350525Au, 42, 0},
      {"huge body", 0x4350525Au, 1, 0xFFFFFFF0u},
      {"response from a client", 0x4350525Au, 2, 0},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh connection, since the server is expected to end the one before.
    int fd = RawConnect(port_);
    ASSERT_GE(fd, 0);
    BYTE header[24] = {};
    Le32(header, c.magic);
    header[4] = 1;
    header[5] = c.type;
    // No body follows, so for the huge length the server has to decide from the header alone.
    Le32(header + 20, c.length);
    ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 24);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  // A request too short for its interface prefix faults; the server lives on.
  RPC_BINDING_HANDLE binding = Bind(Binding());
  RpcBuffer answer;
  // A normal call on a connection of its own shows that the refused frames did not stop the
  // server.
  EXPECT_EQ(CallEcho(binding, {5}, &answer), RPC_S_OK);
  RpcBindingFree(&binding);
}

}  // namespace
