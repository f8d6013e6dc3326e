// The vehicle's power, lock and battery state as the vehicle link last saw it,
// and what an update does to that link.
#include <atomic>

#include "core/providers.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"

namespace {
class RealVehicle final : public providers::Vehicle {
 public:
  int bike_on() override { return get_system_status(); }
  int motor_locked() override { return get_MotorLockStatus(); }
  int main_battery() override { return iot_check_main_battery_mode(); }
};
class RealVehicleLink final : public providers::VehicleLink {
 public:
  int set_key_line(int on) override { return set_power_key_line(on); }
  void pause_polls() override { com_uart_read_thread_destroy(); }
  void resume_polls() override { com_uart_read_thread_create(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Vehicle, vehicle, RealVehicle)
IOT_PROVIDER_SLOT(VehicleLink, vehicle_link, RealVehicleLink)
