// A sandbox with the IMU's sysfs nodes, and the sensing module reset around each test.
#pragma once

#include <string>
#include <vector>

#include "sensing/sensor_internal.h"
#include "support/sandbox.h"

namespace sensingtest {

class SensingTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes <root>/sys/devices/virtual/input/input<dev>/<attr>.
  void attr(int dev, const std::string &name, const std::string &text) const;
  // Turns an attribute into a directory: unreadable and unwritable, even for root.
  void block(int dev, const std::string &name) const;
  // "path=data" of every journaled write, in order, from line `from` on.
  std::vector<std::string> writes(size_t from = 0) const;
  testsupport::Sandbox sb;
};

}  // namespace sensingtest
