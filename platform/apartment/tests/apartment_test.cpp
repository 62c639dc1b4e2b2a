// Entering and leaving apartments, asking for the apartment type, and the
// COM-aware wait.
#include "platform/apartment/apartment.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/apartment/com_apartment.h"
#include "platform/apartment/tests/apt_test_util.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "platform/kernel/wait.h"
#include "tests/support/child_process.h"

namespace {

using zyl::test::StaThread;

template <typename Fn>
void OnNewThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

struct ModeCase {
  const char* name;
  DWORD first;
  DWORD second;
  HRESULT expected;
};

class InitModeRules : public ::testing::TestWithParam<ModeCase> {};

TEST_P(InitModeRules, SecondInitialisationAnswersByMode) {
  const ModeCase& c = GetParam();
  OnNewThread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, c.first), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, c.second), c.expected);
    if (SUCCEEDED(c.expected)) CoUninitialize();
    // The first mode is still in force until its own CoUninitialize.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type == APTTYPE_MTA, c.first == COINIT_MULTITHREADED);
    CoUninitialize();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InitModeRules,
    ::testing::Values(
        ModeCase{"StaThenSta", COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE},
        ModeCase{"StaThenMta", COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
        ModeCase{"MtaThenMta", COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE},
        ModeCase{"MtaThenSta", COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE},
        ModeCase{"StaThenStaWithHints", COINIT_APARTMENTTHREADED,
                 COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApartmentInit, CountsPerThreadAndModeChangesOnlyAfterTheLastUninitialize) {
  OnNewThread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE)
        << "one count is left";
    CoUninitialize();
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "all counts gone: a new mode";
    CoUninitialize();
    CoUninitialize();  // one too many: nothing happens
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    CoUninitialize();
  });
}

TEST(ApartmentInit, RefusesReservedPointerAndUnknownFlags) {
  OnNewThread([] {
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_MULTITHREADED), E_INVALIDARG);
    EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    EXPECT_EQ(CoGetApartmentType(nullptr, &qualifier), E_INVALIDARG);
    EXPECT_EQ(CoGetApartmentType(&type, nullptr), E_INVALIDARG);
  });
}

TEST(ApartmentType, FirstStaIsMainAndOthersAreOrdinary) {
  // This test binary's threads: the first STA of this test may not be the
  // process's first, so only compare two STAs alive together.
  StaThread first;
  StaThread second;
  APTTYPE a = APTTYPE_CURRENT, b = APTTYPE_CURRENT;
  APTTYPEQUALIFIER q;
  ASSERT_TRUE(first.Run([&] { CoGetApartmentType(&a, &q); }));
  ASSERT_TRUE(second.Run([&] { CoGetApartmentType(&b, &q); }));
  EXPECT_TRUE(a == APTTYPE_MAINSTA || a == APTTYPE_STA);
  EXPECT_EQ(b, APTTYPE_STA);
}

TEST(ApartmentType, UninitialisedThreadBelongsToTheMtaWhileOneExists) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  OnNewThread([] {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    ASSERT_EQ(CoGetApartmentType(&type, &qualifier), S_OK);
    EXPECT_EQ(type, APTTYPE_MTA);
    EXPECT_EQ(qualifier, APTTYPEQUALIFIER_IMPLICIT_MTA);
  });
  CoUninitialize();
}

TEST(ApartmentType, QueryThreadApartmentKindFromTheApartmentType) {
  StaThread sta;
  BYTE in_sta = 0;
  ASSERT_TRUE(sta.Run([&] { in_sta = QueryThreadApartmentKind(); }));
  EXPECT_EQ(in_sta, 2);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(QueryThreadApartmentKind(), 0);
  // A thread that did not initialise COM counts as without COM, although it
  // belongs to the MTA implicitly.
  OnNewThread([] { EXPECT_EQ(QueryThreadApartmentKind(), 255); });
  CoUninitialize();
}

// In a fresh process nothing has made an MTA yet.
ZYL_CHILD(apartment_type_without_com) {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  HRESULT before = CoGetApartmentType(&type, &qualifier);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT in_mta = CoGetApartmentType(&type, &qualifier);
  APTTYPE mta_type = type;
  CoUninitialize();
  HRESULT after = CoGetApartmentType(&type, &qualifier);
  zyl::test::ChildSay(std::to_string(before) + " " + std::to_string(in_mta) + " " +
                      std::to_string(mta_type) + " " + std::to_string(after));
  return 0;
}

TEST(ApartmentType, NotInitialisedWithoutAnyMta) {
  auto child = zyl::test::ChildProcess::Start("apartment_type_without_com");
  auto line = child.ReadLine(std::chrono::seconds(10));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, std::to_string(CO_E_NOTINITIALIZED) + " 0 " + std::to_string(APTTYPE_MTA) + " " +
                       std::to_string(CO_E_NOTINITIALIZED))
      << "the MTA ends with its last thread";
  EXPECT_EQ(child.Wait(std::chrono::seconds(10)), 0);
}

TEST(CoWait, ReturnsTheSignalledIndexOrCallPending) {
  StaThread sta;
  HANDLE events[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                      CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  HRESULT timeout_hr = S_OK, any_hr = S_OK, all_hr = S_OK;
  DWORD any_index = 99, all_index = 99;
  ASSERT_TRUE(sta.Run([&] {
    DWORD index;
    timeout_hr = CoWaitForMultipleHandles(0, 20, 2, events, &index);
    SetEvent(events[1]);
    any_hr = CoWaitForMultipleHandles(0, 1000, 2, events, &any_index);
    SetEvent(events[0]);
    all_hr = CoWaitForMultipleHandles(COWAIT_WAITALL, 1000, 2, events, &all_index);
  }));
  EXPECT_EQ(timeout_hr, RPC_S_CALLPENDING);
  EXPECT_EQ(any_hr, S_OK);
  EXPECT_EQ(any_index, 1u);
  EXPECT_EQ(all_hr, S_OK);
  EXPECT_EQ(all_index, 0u);
  DWORD index;
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 0, events, &index), E_INVALIDARG);
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 2, events, nullptr), E_INVALIDARG);
  CloseHandle(events[0]);
  CloseHandle(events[1]);
}

TEST(CoWait, StaDeliversCallsWhileWaitingAndKeepsOtherMessages) {
  StaThread sta;
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> ran_on{0};
  HRESULT hr = E_FAIL;
  BOOL own_message_kept = FALSE;
  std::thread runner([&] {
    sta.Run([&] {
      PostThreadMessageW(GetCurrentThreadId(), WM_APP + 1, 7, 0);
      SetEvent(waiting);
      DWORD index;
      hr = CoWaitForMultipleHandles(0, 10000, 1, &go, &index);
      MSG msg;
      own_message_kept =
          PeekMessageW(&msg, nullptr, WM_APP + 1, WM_APP + 1, PM_REMOVE) && msg.wParam == 7;
    });
  });
  ASSERT_EQ(WaitForSingleObject(waiting, 10000), WAIT_OBJECT_0);
  // A platform callback (what carries COM calls) is delivered during the wait.
  ASSERT_TRUE(zyl::platform::PostThreadCallback(sta.tid(), [&] {
    ran_on = GetCurrentThreadId();
    SetEvent(go);
  }));
  runner.join();
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(ran_on.load(), sta.tid());
  EXPECT_TRUE(own_message_kept) << "the modal wait dispatches only COM calls";
  CloseHandle(go);
  CloseHandle(waiting);
}

}  // namespace
