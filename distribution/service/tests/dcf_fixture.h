// A folder of ".dcf" files for the distribution tests, in a fresh machine
// instance, with helpers to write and read the files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "distribution/service/tests/trace_recorder.h"
#include "platform/base/utf.h"
#include "tests/support/instance_fixture.h"

class DcfTest : public zyl::test::InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    traces_ = std::make_unique<TraceRecorder>();
  }
  void TearDown() override {
    traces_.reset();
    InstanceTest::TearDown();
  }
  // The path of a file in the instance root, as the system names it.
  std::u16string File(const std::string& name) const {
    return zyl::platform::Utf8ToUtf16Lossy(root() + "/" + name);
  }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream out(root() + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(root() + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::unique_ptr<TraceRecorder> traces_;
};
