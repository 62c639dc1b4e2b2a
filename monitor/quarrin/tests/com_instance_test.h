// The fixture of the library's tests that use COM: a fresh instance and
// this thread in the multithreaded apartment.
#pragma once

#include <gtest/gtest.h>

#include "platform/apartment/com_apartment.h"
#include "platform/base/errors.h"
#include "tests/support/instance_fixture.h"

namespace quarrin::test {

class ComInstanceTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    InstanceTest::TearDown();
  }
};

}  // namespace quarrin::test
