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
  uint8_t take_alarm() override { return take_alarm_info_t(); }
  void restore_alarm(uint8_t bits) override { restore_alarm_info_t(bits); }
};
}  // namespace

IOT_PROVIDER_SLOT(Imu, imu, RealImu)
