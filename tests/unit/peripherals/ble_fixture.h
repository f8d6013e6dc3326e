// Fixture of the BLE-link, unit-command and status tests: the vehicle link's
// fixture plus the BLE port on a pseudo-terminal, settings in the sandbox and
// stand-ins for the readings, the restart and the power-off.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "unit/peripherals/periph_fixture.h"

namespace periph_test {

struct Readings {
  std::string imei = "866123045678901";
  std::string iccid = "89860012345678901234";
  std::string sn = "SN-SIM-0001";
  bool cell_ok = true;
  bool gyro_ok = true;
  float gyro[3] = {0.125f, -0.25f, 0.5f};
  float accel[3] = {0.0625f, 0.5f, -1.0f};
  bool have_position = false;
  double lon = 0, lat = 0;
  int satellites = 0;
};
Readings &readings();
extern std::atomic<int> g_restarts;
extern std::atomic<int> g_poweroffs;
std::vector<int> events();

Bytes wrap(const Bytes &frame);  // the phone package, built independently

class BleTest : public PeriphTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Everything handed to dev_send_to_bluetooth so far.
  std::vector<Bytes> ble_out() {
    std::lock_guard<std::mutex> g(outbox().mu);  // the link's threads may be sending
    return outbox().ble;
  }
  std::vector<Bytes> vehicle_out() { return outbox().vehicle_frames(); }
  void clear_out() { outbox().clear(); }
  std::unique_ptr<VehiclePty> ble_pty_;  // the BLE MCU's end of /dev/ttyHSL2
  std::unique_ptr<VehiclePty> veh_pty_;
};

}  // namespace periph_test
