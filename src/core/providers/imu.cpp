// The IMU readings and the movement flag of motion sensing.

#include "core/providers.h"
#include "sensing/sensor_handle.h"

namespace {
class RealImu final : public providers::Imu {
 public:
  int gsensor(gsensor_info_t *out) override { return iot_get_gsensor_info(out); }
  int gyroscope(gyroscope_info_t *out) override { return iot_get_gyroscope_info(out); }
  int moved() override { return get_ebike_move_status(); }
  void clear_moved() override { set_ebike_move_status(0); }
  uint8_t alarm_bits() override {
    uint8 v = 0;
    get_alarm_info_t(&v);
    return v;
  }
  void clear_alarm() override { clear_alarm_info_t(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Imu, imu, RealImu)
