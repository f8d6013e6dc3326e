// Watchdog frames, the system-status check and the main-battery check.
#include "peripherals/sys_status_handle.h"

#include <atomic>
#include <cstring>

#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "core/worker.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/unit_cmd_handle.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"

namespace sys_status {
namespace {

// Process-wide state shared by the periodic checks, the watchdog calls and the power-off thread,
// which is why the counters and flags are atomic.
struct State {
  std::atomic<int> ping_enable{1};                // mPing_enable
  std::atomic<uint8_t> main_battery_count{0};     // main_battery_check_timeout_count
  std::atomic<uint8_t> low_power{0};              // lowPower_flag
  uint8_t bak_bat_info[6] = {};                   // mBakBatInfo: nothing fills it
};

// Never destroyed: the power-off thread may outlive a test.
core::Instance<State> &instance() {
  static auto *i = new core::Instance<State>;
  return *i;
}
State &s() { return instance().get(); }

// The power-off notice's thread: one at a time, across fresh instances.
core::Worker &low_power_worker() {
  static auto *w = new core::Worker("low power");  // never destroyed, as the state
  return *w;
}

constexpr int kWatchdogTimeout = 60;  // seconds, as the BLE MCU counts them

// Sends the sub-command followed by the value, high byte first: 60 goes out as 00 3C. The result
// is 1 even when no frame could be built, so callers cannot use it as proof of delivery.
int watchdog(uint8_t sub, uint16_t value) {
  const uint8_t p[3] = {sub, uint8_t(value >> 8), uint8_t(value & 0xFF)};
  uint8_t out[9];
  int n = serial::build_caret_frame(out, int(sizeof(out)), 0xFF, p, 3);
  if (n > 0) write_data_to_mcu(out, n);
  return 1;
}

}  // namespace

uint8_t main_battery_count() { return s().main_battery_count.load(); }

void reset_for_tests() {
  if (!low_power_worker().stop()) plat::console_printf("the low-power thread did not stop in time \r");
  instance().renew();
}

}  // namespace sys_status

using sys_status::s;

extern "C" {

IOT_API int get_ping_status(void) { return s().ping_enable.load(); }
IOT_API int ping_set_timeout(void) { return sys_status::watchdog(0xA0, sys_status::kWatchdogTimeout); }
IOT_API int ping_enable(void) { return sys_status::watchdog(0xB1, sys_status::kWatchdogTimeout); }
IOT_API int ping_timer(void) { return sys_status::watchdog(0xFF, sys_status::kWatchdogTimeout); }
IOT_API int ping_disable(void) { return sys_status::watchdog(0xB0, 1); }

// Sends the timeout before the enable frame, 500 ms apart, and only then sets the flag that lets
// rp215_timer() feed the watchdog. It blocks the caller for that half second.
IOT_API int mcu_ping_init(void) {
  ping_set_timeout();
  plat::sleep_ms(500);
  ping_enable();
  s().ping_enable = 1;
  keste_log(2, "%d/%s MCU WATCHDOG Enable\n", __LINE__, "mcu_ping_init");
  return 1;
}

// Switching on adds two feeds spaced by 100 ms, so the call blocks for about 700 ms in total.
IOT_API int iot_ctl_mcu_watchdog(int on) {
  if (on) {
    mcu_ping_init();
    plat::sleep_ms(100);
    ping_timer();
    plat::sleep_ms(100);
    ping_timer();
  } else {
    // Cleared before the disable frame goes out, so later rp215_timer() calls stop feeding.
    s().ping_enable = 0;
    ping_disable();
    keste_log(2, "%d/%s MCU WATCHDOG Disable\n", __LINE__, "iot_ctl_mcu_watchdog");
  }
  return 1;
}

IOT_API int rp215_timer(void) {
  if (s().ping_enable.load() == 1) ping_timer();
  return 1;
}

IOT_API int iot_check_main_battery_mode(void) {
  const uint8_t *b = s().bak_bat_info;
  uint16_t value = uint16_t(b[0] | (b[1] << 8));
  return value != 0 && b[3] == 1 ? 0 : 1;
}

IOT_API int check_sys_status(void) {
  if (get_workingMode() != 1 && get_TestMode() != 1) return 0;
  if (providers::modes().ota() == 1) return 0;  // counters stand still during an update
  if (vehicle::sys_status_count_add() > 4) {
    vehicle::clear_bike_on();
    clear_mc_info_t();
  }
  if (battery::status_count_add(1) > 19) clear_battery_info_t();
  const bool drop2 = battery::status_count_add(2) > 19;
  const bool drop3 = battery::status_count_add(3) > 19;
  battery::update([&](battery_info_t &b) {
    if (drop2) b.Battery2Enable = 0xFF;
    if (drop3) b.Battery3Enable = 0xFF;
    int sum = b.Battery1Enable + b.Battery2Enable + b.Battery3Enable;
    b.BatteryNumber = sum == 0x1FF ? 1 : sum == 0x101 ? 2 : sum == 3 ? 3 : 0;
  });
  return 1;
}

IOT_API int check_lowPower(void) {
  if (get_lowpower_threshold() == 0) {
    s().main_battery_count = 0;
    return 0;
  }
  if (ble_link::battery_copy().main_battery_status != 0) {
    s().main_battery_count = 0;
    s().low_power = 0;
    return 0;
  }
  uint8_t n = uint8_t(s().main_battery_count.load() + 1);
  s().main_battery_count = n;
  if (n <= 60) return 0;
  s().main_battery_count = 0;
  if (s().low_power.load() == 1) return 0;
  s().low_power = 1;
  if (!sys_status::low_power_worker().start([](const core::Stop &) { lowPower_handle_loop(nullptr); }))
    s().low_power = 0;
  return 1;
}

IOT_API void *lowPower_handle_loop(void *) {
  if (s().low_power.load() != 1) {
    plat::console_printf("LOWPOWER_DISABLE \r");
    return nullptr;
  }
  if (notify_ble_ready_to_sleep() == 1) {
    events::sink().event(events::kMainBatteryLost);
    // The reason a user finds after the unit has switched itself off.
    mlog(MLOG_ERROR, "power-off: the main battery has not supplied the unit for over 60 s (low-power threshold %d s)\r\n",
         get_lowpower_threshold());
    providers::unit_actions().poweroff();
  }
  s().low_power = 0;
  return nullptr;
}

// Sends the threshold low byte first and tries three times. With the default 2 s request wait, a
// silent BLE MCU holds the caller for about 6 s before the result is 0, and the unit then stays
// powered.
IOT_API int notify_ble_ready_to_sleep(void) {
  int threshold = get_lowpower_threshold();
  const uint8_t p[2] = {uint8_t(threshold & 0xFF), uint8_t((threshold >> 8) & 0xFF)};
  uint8_t frame[12];
  int n = serial::build_frame(frame, int(sizeof(frame)), NODE_BLE, NODE_IOT, 0xF42C, p, 2);
  uint8_t reply[256];
  for (int i = 0; i < 3; ++i) {
    int r = request_mcu_data(frame, n, 2, reply);
    // Only the notice's own answer acknowledges it: the poll's main-battery
    // report, captured meanwhile, must not power the unit off.
    auto v = serial::view_frame(reply, r, serial::LengthField::kLowByteOnly);
    if (r > 0 && v && v->msg_id() == 0xF42C) return 1;
    plat::console_printf("not response \r");
  }
  return 0;
}

IOT_API int ping_ble_status(void) {
  // Zeroed so that the dump shows defined bytes even if the query fills in nothing.
  uint8_t ver[4] = {};
  int r = get_ble_software_version(ver);
  dhex("--->>> ping_ble_status <<<---", ver, 4);
  return r;
}

IOT_API int get_lowPower_status(void) { return s().low_power.load(); }
// Only the low byte is stored, though v is returned whole. A stored 1 makes check_lowPower()
// believe a power-off is already under way.
IOT_API int set_lowPower_status(int v) {
  s().low_power = uint8_t(v);
  return v;
}

}  // extern "C"
