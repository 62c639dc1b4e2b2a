// The provider's exports inside one process: argument checks, the name
// table, the listen handle and the release of handed-over buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tests/support/instance_fixture.h"
#include "transport/shm/tests/shm_sides.h"

namespace {

using gorlin_test::LoadPal;

std::atomic<int> g_freed{0};
void* AllocateBlock(DWORD size) { return size == 0 ? nullptr : malloc(size); }
void CountingFree(void* buffer) {
  ++g_freed;
  free(buffer);
}
HRESULT FirstServerCallback(ULONG64, DWORD, DWORD, void*, DWORD, ULONG64) { return S_OK; }
HRESULT SecondServerCallback(ULONG64, DWORD, DWORD, void*, DWORD, ULONG64) { return S_OK; }
HRESULT ClientCallback(ULONG64, DWORD, void*, DWORD, ULONG64) { return S_OK; }

class ShmPalTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(LoadPal().loaded);
  }
};

TEST_F(ShmPalTest, ExportsTheNineFunctionsWithoutStop) { EXPECT_FALSE(LoadPal().has_stop); }

TEST_F(ShmPalTest, NormalizeNameTable) {
  struct Case {
    const char16_t* name;
    DWORD length;
    bool buffer;
    HRESULT result;
    DWORD length_after;
    const char16_t* text;
  };
  const HRESULT overflow = static_cast<HRESULT>(0x8007006Fu);
  const Case cases[] = {
      {u"server1", 10, true, S_OK, 10, u"LOCALHOST"},
      {u"", 64, true, S_OK, 64, u"LOCALHOST"},
      {u"127.0.0.1", 9, true, overflow, 10, nullptr},
      {u"x", 0, true, overflow, 10, nullptr},
      {u"x", 64, false, overflow, 10, nullptr},
  };
  for (const Case& c : cases) {
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    DWORD length = c.length;
    EXPECT_EQ(LoadPal().NormalizeName(c.name, c.buffer ? buffer : nullptr, &length), c.result)
        << "length " << c.length;
    EXPECT_EQ(length, c.length_after);
    if (c.text != nullptr) { EXPECT_EQ(std::u16string(buffer), std::u16string(c.text)); }
    if (c.text == nullptr) { EXPECT_EQ(buffer[0], u'#') << "a refused call wrote the buffer"; }
  }
  DWORD length = 10;
  char16_t buffer[10];
  EXPECT_EQ(LoadPal().NormalizeName(nullptr, buffer, &length), PAL_E_INVALID_ARG);
  EXPECT_EQ(LoadPal().NormalizeName(u"x", buffer, nullptr), PAL_E_INVALID_ARG);
}

TEST_F(ShmPalTest, ArgumentChecksBeforeAnyObjectExists) {
  const auto& pal = LoadPal();
  ULONG64 handle = 5;
  VARIANT value;
  VariantInit(&value);
  BYTE byte = 1;
  struct Case {
    const char* call;
    HRESULT got;
    HRESULT expected;
  };
  const Case cases[] = {
      {"Listen without callback", pal.Listen(nullptr, nullptr, nullptr, nullptr, 0, &handle),
       PAL_E_INVALID_ARG},
      {"Listen without out handle",
       pal.Listen(nullptr, &FirstServerCallback, nullptr, nullptr, 0, nullptr), PAL_E_INVALID_ARG},
      {"Listen with only an allocator",
       pal.Listen(nullptr, &FirstServerCallback, &AllocateBlock, nullptr, 0, &handle), PAL_E_INVALID_ARG},
      {"StopListen 0", pal.StopListen(0), PAL_E_INVALID_ARG},
      {"StopListen all ones", pal.StopListen(PAL_INVALID_LISTEN_HANDLE), PAL_E_INVALID_ARG},
      {"StopListen before any listener", pal.StopListen(1234), E_UNEXPECTED},
      {"ServerSend without data", pal.ServerSend(1234, 1, nullptr, 1), PAL_E_INVALID_ARG},
      {"ServerSend length 0", pal.ServerSend(1234, 1, &byte, 0), PAL_E_INVALID_ARG},
      {"ServerSend before any listener", pal.ServerSend(1234, 1, &byte, 1), E_UNEXPECTED},
      {"ServerGetConnectionInfo handle 0", pal.ServerGetConnectionInfo(0, 1, 1, &value),
       PAL_E_INFO_INVALID_ARG},
      {"ServerGetConnectionInfo without VARIANT", pal.ServerGetConnectionInfo(1234, 1, 1, nullptr),
       PAL_E_INFO_INVALID_ARG},
      {"Connect without callback",
       pal.Connect(u"x", nullptr, nullptr, nullptr, nullptr, 0, &handle), PAL_E_INVALID_ARG},
      {"Connect without name",
       pal.Connect(nullptr, nullptr, &ClientCallback, nullptr, nullptr, 0, &handle),
       PAL_E_INVALID_ARG},
      {"Connect with only a free function",
       pal.Connect(u"x", nullptr, &ClientCallback, nullptr, &CountingFree, 0, &handle),
       PAL_E_INVALID_ARG},
      {"Disconnect 0", pal.Disconnect(0), PAL_E_INVALID_ARG},
      {"Disconnect before any client", pal.Disconnect(1), E_UNEXPECTED},
      {"Send handle 0", pal.Send(0, &byte, 1), PAL_E_INVALID_ARG},
      {"Send length 0", pal.Send(1, &byte, 0), PAL_E_INVALID_ARG},
      {"Send before any client", pal.Send(1, &byte, 1), E_UNEXPECTED},
      {"GetConnectionInfo without VARIANT", pal.GetConnectionInfo(1, 2, nullptr), PAL_E_INVALID_ARG},
      {"GetConnectionInfo before any client", pal.GetConnectionInfo(1, 2, &value), E_UNEXPECTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.call;
  EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST_F(ShmPalTest, ListenHandleIsStableAndBuffersAreReleased) {
  const auto& pal = LoadPal();
  ULONG64 first = 0, second = 0;
  ASSERT_EQ(pal.Listen(nullptr, &FirstServerCallback, &AllocateBlock, &CountingFree, 1, &first), S_OK);
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, PAL_INVALID_LISTEN_HANDLE);
  ASSERT_EQ(pal.Listen(u"ignored", &SecondServerCallback, &AllocateBlock, &CountingFree, 2, &second),
            S_OK);
  EXPECT_EQ(first, second);

  // A handle that is not the listener's is refused and the buffer stays.
  void* kept = AllocateBlock(16);
  EXPECT_EQ(pal.ServerSend(first + 8, 1, kept, 16), PAL_E_INVALID_ARG);
  EXPECT_EQ(g_freed.load(), 0);
  free(kept);
  // An unknown client: success, and the buffer is released.
  EXPECT_EQ(pal.ServerSend(first, 77, AllocateBlock(16), 16), S_OK);
  EXPECT_EQ(g_freed.load(), 1);

  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(pal.ServerGetConnectionInfo(first, 77, 1, &value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(pal.ServerGetConnectionInfo(first + 8, 77, 1, &value), PAL_E_INVALID_ARG);

  EXPECT_EQ(pal.StopListen(first + 8), PAL_E_INVALID_ARG);
  EXPECT_EQ(pal.StopListen(first), S_OK);
  // A stopped listener can be started again under the same handle.
  ASSERT_EQ(pal.Listen(nullptr, &FirstServerCallback, nullptr, nullptr, 0, &second), S_OK);
  EXPECT_EQ(second, first);
  EXPECT_EQ(pal.StopListen(first), S_OK);
}

}  // namespace
