// The main of every test program: the tests run in a home of their own
// (test_home.h), made before any thread starts and removed at the end.
#include <gtest/gtest.h>

#include "tests/support/test_home.h"

int main(int argc, char** argv) {
  const quorvane::testing::OwnHome home;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
