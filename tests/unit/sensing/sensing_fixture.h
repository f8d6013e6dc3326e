// A sandbox with the IMU's sysfs nodes, and the sensing module reset around each test.
#pragma once

#include <string>
#include <vector>

#include "sensing/sensor_internal.h"
#include "support/provider_fakes.h"
#include "support/sandbox.h"

namespace sensingtest {

// What sensing asks of the rest of the unit: the modes, settings, vehicle,
// clock and the event sink, as one fake (all quiet until overridden).
struct UnitFakes : fakes::Modes, fakes::Settings, fakes::Vehicle, providers::Clock, fakes::Sink {
  int64_t mono_ms() override { return 0; }
};
// Installs u for all five (nullptr: the real ones, events dropped).
void install_unit(UnitFakes *u);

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
