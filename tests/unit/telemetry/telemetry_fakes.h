// Stand-ins for what the telemetry samples in other subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/telemetry.h"

namespace telemetrytest {

struct World {
  std::mutex mu;
  int fix = 0;
  telemetry::Position pos{};
  int cell_ok = 1;
  int mcc = 460, mnc = 1, cell = 0x1234ABCD, lac = 0x5678;
  uint8_t csq = 23;
  std::string iccid = "8986001234567890123";  // 19 digits
  std::string modem_info = "SKX0E1234";
  int online = 1;
  bool real_online = false;  // the cellular module's status in place of `online`
  mc_info_t mc{};
  uint8_t bits = 0x09;
  battery_info_t bat{};
  std::deque<int16_t> errors;
  uint16_t backup_mv = 3900;
  uint8_t alarm = 0x05;
  int alarm_clears = 0;
  int leds = 0;
  int bike_on = 1;
  int vehicle_queries = 0;  // motor, display, vehicle MCU, BLE
  int battery_queries = 0;
  std::array<bool, 3> battery_silent{};
};
World &world();
// Changes the world under its lock (for tests whose unit threads are running).
template <typename F>
void with_world(F &&fn) {
  std::lock_guard<std::mutex> g(world().mu);
  fn(world());
}
// Resets the world to a unit with two batteries and puts the stand-ins in place.
void reset_world();  // also installs the fakes below
// The provider fakes reading the world, or the real providers back.
void install_unit_fakes();
void install_real_providers();

}  // namespace telemetrytest
