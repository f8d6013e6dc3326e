// The vehicle's power, lock and battery state as the vehicle link last saw it,
// and what an update does to that link.

#include "core/providers.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"

namespace {
class RealVehicle final : public providers::Vehicle {
 public:
  int bike_on() override { return get_system_status(); }
  int motor_locked() override { return get_MotorLockStatus(); }
  int main_battery() override { return iot_check_main_battery_mode(); }
  void mc_info(mc_info_t *out) override { *out = vehicle::mc_info_copy(); }
  uint8_t bits_field8() override { return vehicle::bits_field8(); }
  void battery_info(battery_info_t *out) override { *out = battery::info_copy(); }
  int error_code(int16_t *out) override { return errorCode_read(out); }
  uint16_t backup_voltage() override { return ble_link::battery_copy().iot_battery_pack_voltage; }
  int motor_info(uint8_t *buf) override { return get_extra_motor_info_t(buf); }
  int display_info(uint8_t *buf) override { return get_extra_display_info_t(buf); }
  int gd_info(uint8_t *buf) override { return get_extra_gd_info_t(buf); }
  int ble_info(uint8_t *buf) override { return get_extra_ble_info_t(buf); }
  int battery_response(int index, uint8_t *record) override {
    switch (index) {
      case 0: return get_battery1_response_info(record);
      case 1: return get_battery2_response_info(record);
      case 2: return get_battery3_response_info(record);
      default: return 0;
    }
  }
  int power() override { return get_vehicle_power_state(); }
};
class RealVehicleLink final : public providers::VehicleLink {
 public:
  int set_key_line(int on) override { return set_power_key_line(on); }
  void pause_polls() override { com_uart_read_thread_destroy(); }
  void resume_polls() override { com_uart_read_thread_create(); }
  int set_power(int on) override { return ebike_power_ctl(on); }
};
}  // namespace

IOT_PROVIDER_SLOT(Vehicle, vehicle, RealVehicle)
IOT_PROVIDER_SLOT(VehicleLink, vehicle_link, RealVehicleLink)
