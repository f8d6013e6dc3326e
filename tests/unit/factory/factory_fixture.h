// Fixture of the factory-port tests: the three serial ports on pseudo-terminals
// whose far ends the test holds, the real device table, and the values the
// handlers read set through the port's environment table.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "unit/peripherals/periph_fixture.h"

namespace factory_test {

using periph_test::Bytes;

// What the handlers read; each test sets what it needs.
struct Values {
  int init_done = 1;
  bool position = true;
  double lon = 114.0579, lat = 22.5431;
  int32_t snr_sum = 0x12345;
  std::vector<int> snrs{20, 31, 35, 40, 30};
  int csq = 23;
  int cell_result = 1, cell = 0xB4C2D1, lac = 0x2A1F, rsrp = -95;
  std::string imei = "866123045678901", iccid = "89860121801097564807", sn = "SKX0E2412000123";
  uint8_t status[3] = {0, 0, 0};  // modem information bytes 32..34
  float gs[3] = {0.5f, -1.25f, 0.0f};
  float gyro[3] = {0.0f, 0.0f, 0.0f};
};
Values &values();
std::mutex &values_mu();

Bytes tester_frame(uint16_t id, const Bytes &payload);  // node 9 to node 6
// Points the port's environment table at values().
void install_values_env();
// The real providers back.
void install_real_env();

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void dispatch(const Bytes &f);
  std::unique_ptr<testsupport::Sandbox> sb_;
  std::unique_ptr<periph_test::VehiclePty> vehicle_, ble_, tester_;
};

}  // namespace factory_test
