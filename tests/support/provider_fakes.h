// Provider fakes that answer "nothing" (0, no reading, no action): a test
// derives from one and overrides what it looks at.
#pragma once

#include "core/event_sink.h"
#include "core/providers.h"

namespace fakes {

struct Imu : providers::Imu {
  int gsensor(gsensor_info_t *) override { return 0; }
  int gyroscope(gyroscope_info_t *) override { return 0; }
  int moved() override { return 0; }
  void clear_moved() override {}
  uint8_t take_alarm() override { return 0; }
  void restore_alarm(uint8_t) override {}
};
struct Vehicle : providers::Vehicle {
  int bike_on() override { return 0; }
  int motor_locked() override { return 0; }
  int main_battery() override { return 0; }
  void mc_info(mc_info_t *) override {}
  uint8_t bits_field8() override { return 0; }
  void battery_info(battery_info_t *) override {}
  int error_code(int16_t *) override { return 0; }
  uint16_t backup_voltage() override { return 0; }
  int motor_info(uint8_t *) override { return 0; }
  int display_info(uint8_t *) override { return 0; }
  int gd_info(uint8_t *) override { return 0; }
  int ble_info(uint8_t *) override { return 0; }
  int battery_response(int, uint8_t *) override { return 0; }
};
struct Modes : providers::Modes {
  int ota() override { return 0; }
  int factory() override { return 0; }
  int app_ready() override { return 0; }
};
struct Settings : providers::Settings {
  int working_mode() override { return 0; }
  int test_mode() override { return 0; }
};
struct Sink : events::Sink {
  int event(int) override { return 0; }
  int ota_result(const char *, const uint8_t *, int) override { return 0; }
};

// A fake for the whole process: never destroyed, since threads of a finished
// test may still ask.
template <class T>
T &leaked() {
  static T *t = new T;
  return *t;
}

}  // namespace fakes
