// main() of every test binary: runs a registered child entry when started as
// a child (see child_process.h), else the tests.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  int code = 0;
  if (zyl::test::RunChildIfRequested(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
