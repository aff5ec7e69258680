#include <gtest/gtest.h>

#include "sim/machine.h"

TEST(Startup, LoadsAndPublishes) {
  sim::Machine M;
  auto R = M.LoadDriver();
  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_NE(M.Platform(), nullptr);
}
