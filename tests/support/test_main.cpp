// main() of every test binary: runs a registered child entry when started as
// a child (see child_process.h), else the tests, below a guard that ends
// every process they leave (process_guard.h).
#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/process_guard.h"

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  zyl::test::GuardTestProcess(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  zyl::test::FailTestsThatLeaveProcesses();
  return RUN_ALL_TESTS();
}
