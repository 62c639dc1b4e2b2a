// The common fixture of the channel tests: a fresh instance, an abort
// event for the senders and this process's id.
#pragma once

#include <cstdint>

#include "platform/base/environment.h"
#include "platform/base/handle_table.h"
#include "platform/kernel/event.h"
#include "tests/support/instance_fixture.h"

namespace channel_test {

class ChannelTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    abort_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pid_ = GetCurrentProcessId();
  }
  void TearDown() override {
    CloseHandle(abort_);
    InstanceTest::TearDown();
  }
  HANDLE abort_ = nullptr;
  uint32_t pid_ = 0;
};

}  // namespace channel_test
