// The main of every GoogleTest program: the private XDG folders are a registered environment, so
// they are in place before the first test of any program that links this file, and go after the last.

#include "tests/support/Support.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new pw::test::IsolatedHome);  // owned by GoogleTest
  return RUN_ALL_TESTS();
}
