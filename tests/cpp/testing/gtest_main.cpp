// The main of every GoogleTest binary of the native core.
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "testing/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvane::testing::install_log_capture();
  const int status = RUN_ALL_TESTS();
  // Work that tests left in flight (an abandoned fetch) must not run on
  // into the static destructors.
  korvane::runtime::stop_for_exit();
  return status;
}
