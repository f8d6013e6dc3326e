// Watchdog frames, the system-status check and the main-battery check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "config/iot_config.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "unit/peripherals/ble_fixture.h"

using namespace periph_test;

namespace {

// Enters where a complete frame from the BLE port does, so routing and the matching of answers to
// waiting requests take part.
void route(const Bytes &f) { dev_bluetooth_recv_handler(reinterpret_cast<const char *>(f.data()), int(f.size())); }
// Calls one handler directly, with no routing.
void feed(frame_handler h, const Bytes &f) { h(f.data(), int(f.size())); }

// Builds the expected frame independently of the unit's code. The value goes high byte first, so
// 60 is 00 3C. The CRC starts at 0, shifts right with 0xA001 and covers the seven bytes before it;
// it too is appended high byte first.
Bytes watchdog_frame(uint8_t sub, uint16_t v) {
  Bytes f = {0x5E, 0x00, 0x09, 0xFF, sub, uint8_t(v >> 8), uint8_t(v)};
  uint16_t crc = 0;
  for (uint8_t b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  f.push_back(uint8_t(crc >> 8));
  f.push_back(uint8_t(crc));
  return f;
}

// Counts f at every offset, so other traffic around it does not matter. The test adds to i rather
// than subtracting the sizes, which are unsigned and would wrap when wire is shorter than f.
int count_of(const Bytes &wire, const Bytes &f) {
  int n = 0;
  for (size_t i = 0; i + f.size() <= wire.size(); ++i)
    if (std::equal(f.begin(), f.end(), wire.begin() + long(i))) ++n;
  return n;
}

}  // namespace

// Time in these checks is a number of calls: each check_sys_status or check_lowPower is one step,
// and arriving frames reset or refill what the steps age. The power-off sequence and the notices
// wait for answers on another thread, so the tests poll with a bounded number of short sleeps and
// feed the BLE MCU's side themselves.
class StatusTest : public BleTest {};

TEST_F(StatusTest, AgeingOfVehicleAndBatteryData) {
  feed(handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0}));
  feed(handle_odo, frame(6, 1, 0x010D, {1, 0, 0, 0}));
  // Not activated, not in test mode: nothing ages however long.
  set_workingMode(0);
  for (int i = 0; i < 30; ++i) check_sys_status();
  EXPECT_EQ(1, get_BikeOnStatus());
  EXPECT_EQ(1u, vehicle::mc_info_copy().odo);

  set_workingMode(1);
  for (int i = 0; i < 4; ++i) check_sys_status();
  EXPECT_EQ(1, get_BikeOnStatus());
  check_sys_status();  // the fifth without 0xF107
  EXPECT_EQ(0, get_BikeOnStatus());
  EXPECT_EQ(0xFFFFFFFFu, vehicle::mc_info_copy().odo);
  // One fresh report restores the state and restarts the count from 0, which the OTA part below
  // relies on.
  feed(handle_sys_status, frame(0xFF, 3, 0xF107, {2, 0, 0, 0}));
  EXPECT_EQ(1, get_BikeOnStatus());

  // OTA mode: the counters stand still.
  g_ota_mode = 1;
  for (int i = 0; i < 10; ++i) check_sys_status();
  g_ota_mode = 0;
  EXPECT_EQ(0u, vehicle::sys_status_count());
  EXPECT_EQ(1, get_BikeOnStatus());

  // Batteries 1 and 2 report, 3 falls silent: two remain.
  for (uint8_t node : {0x05, 0x15, 0x25}) feed(handle_battery_soc, frame(6, node, 0xF507, {50}));
  // The number of batteries is worked out by the check, so it is read only after one has run.
  check_sys_status();
  EXPECT_EQ(3, battery::info_copy().BatteryNumber);
  for (int i = 0; i < 20; ++i) {
    feed(handle_battery_soc, frame(6, 0x05, 0xF507, {50}));
    feed(handle_battery_soc, frame(6, 0x15, 0xF507, {50}));
    check_sys_status();
  }
  EXPECT_EQ(2, battery::info_copy().BatteryNumber);
  EXPECT_EQ(0xFF, battery::info_copy().Battery3Enable);

  // Battery 1 silent for 20 checks while 2 and 3 report: the record is cleared, then refills.
  for (int i = 0; i < 20; ++i) {
    feed(handle_battery_soc, frame(6, 0x15, 0xF507, {40}));
    feed(handle_battery_soc, frame(6, 0x25, 0xF507, {30}));
    check_sys_status();
  }
  battery_info_t b = battery::info_copy();
  // Battery 1 going silent clears the whole record, batteries 2 and 3 included, though both were
  // still reporting.
  EXPECT_EQ(0, b.BatteryNumber);
  EXPECT_EQ(0xFF, b.Battery1Enable);
  EXPECT_EQ(0xFF, b.Battery2Enable);
  feed(handle_battery_soc, frame(6, 0x05, 0xF507, {50}));
  check_sys_status();
  // Only battery 1 has reported since the clearing, so the count starts again at 1.
  EXPECT_EQ(1, battery::info_copy().BatteryNumber);

  // Test mode alone lets the check run.
  set_workingMode(0);
  set_TestMode(1);
  for (int i = 0; i < 6; ++i) check_sys_status();
  EXPECT_EQ(0, get_BikeOnStatus());
  set_TestMode(0);
}

TEST_F(StatusTest, MainBatteryCheck) {
  route(frame(6, 7, 0xF404, {0}));  // the BLE MCU reports the main battery gone
  // Threshold 0: the check is off.
  set_lowpower_threshold(0);
  for (int i = 0; i < 100; ++i) check_lowPower();
  EXPECT_EQ(0, sys_status::main_battery_count());
  EXPECT_EQ(0, get_lowPower_status());

  set_lowpower_threshold(30);
  // 59 steps leave the count one short of 60; the battery's return must set it back to 0, not
  // merely pause it.
  for (int i = 0; i < 59; ++i) check_lowPower();
  route(frame(6, 7, 0xF404, {1}));  // back on check 60
  check_lowPower();
  EXPECT_EQ(0, sys_status::main_battery_count());
  route(frame(6, 7, 0xF404, {0}));
  for (int i = 0; i < 60; ++i) EXPECT_EQ(0, check_lowPower());
  EXPECT_EQ(0, get_lowPower_status());

  // 61st: the sequence starts; the silent BLE MCU gets three notices, the unit stays on.
  EXPECT_EQ(1, check_lowPower());
  Bytes notice = frame(7, 6, 0xF42C, {30, 0});
  Bytes wire;
  // Reads gather up in wire because a notice may arrive in pieces. The loop gives up after 60
  // reads of 50 ms, about 3 s.
  for (int i = 0; i < 60 && count_of(wire, notice) < 3; ++i) {
    Bytes got = ble_pty_->read_available(50);
    wire.insert(wire.end(), got.begin(), got.end());
  }
  EXPECT_EQ(3, count_of(wire, notice));
  // The sequence runs on after check_lowPower has returned, so its end is awaited here for up to 1
  // s.
  for (int i = 0; i < 100 && get_lowPower_status() != 0; ++i) usleep(10000);
  EXPECT_EQ(0, get_lowPower_status());
  EXPECT_EQ(0, g_poweroffs.load());
  EXPECT_TRUE(events().empty());

  // Next try 61 checks later; this time the BLE MCU acknowledges.
  std::atomic<bool> run{true};
  // Plays the BLE MCU: reads the wire, and answers a notice with 0xF42C from node 7. Clearing seen
  // afterwards keeps one notice from being answered twice.
  std::thread mcu([&] {
    Bytes seen;
    while (run) {
      Bytes got = ble_pty_->read_available(20);
      seen.insert(seen.end(), got.begin(), got.end());
      if (count_of(seen, notice) > 0) {
        route(frame(6, 7, 0xF42C, {30, 0}));
        seen.clear();
      }
    }
  });
  // The count began again after the failed try, so 60 more checks return 0 before the next start.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(0, check_lowPower());
  EXPECT_EQ(1, check_lowPower());
  for (int i = 0; i < 200 && g_poweroffs == 0; ++i) usleep(10000);
  run = false;
  // The thread uses run and the pty by reference and must end before they go.
  mcu.join();
  EXPECT_EQ(1, g_poweroffs.load());
  EXPECT_EQ(std::vector<int>{3}, events());
  EXPECT_EQ(1, iot_check_main_battery_mode());  // nothing fills the backup record
}

TEST_F(StatusTest, NoticeAcknowledgedOnlyByItsOwnAnswer) {
  // The poll's main-battery report arrives while the notice waits: not an acknowledge.
  auto notice = std::async(std::launch::async, [] { return notify_ble_ready_to_sleep(); });
  for (int i = 0; i < 3; ++i) {
    // Feeding before the request is pending would prove nothing, so each of the three tries is
    // awaited for up to about 200 ms.
    for (int k = 0; k < 200 && !ble_link::request_pending(); ++k) usleep(1000);
    route(frame(6, 7, 0xF404, {0}));
    usleep(250000);  // past this try's wait
  }
  EXPECT_EQ(0, notice.get());
  notice = std::async(std::launch::async, [] { return notify_ble_ready_to_sleep(); });
  for (int k = 0; k < 200 && !ble_link::request_pending(); ++k) usleep(1000);
  route(frame(6, 7, 0xF42C, {30, 0}));
  EXPECT_EQ(1, notice.get());
}

TEST_F(StatusTest, WatchdogFramesOrderAndSpacing) {
  plat::set_time_scale(1.0);  // the spacing is the one on the wire
  struct Chunk {
    Bytes bytes;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Chunk> chunks;
  std::atomic<bool> run{true};
  std::thread rd([&] {
    while (run) {
      Bytes b = ble_pty_->read_available(5);
      if (!b.empty()) chunks.push_back({b, std::chrono::steady_clock::now()});
    }
  });
  EXPECT_EQ(1, iot_ctl_mcu_watchdog(1));
  usleep(100000);
  run = false;
  rd.join();
  const Bytes want[4] = {watchdog_frame(0xA0, 60), watchdog_frame(0xB1, 60), watchdog_frame(0xFF, 60),
                         watchdog_frame(0xFF, 60)};
  ASSERT_EQ(4u, chunks.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(want[i], chunks[size_t(i)].bytes) << i;
  auto ms = [&](int a, int b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(chunks[size_t(b)].at - chunks[size_t(a)].at).count();
  };
  EXPECT_GE(ms(0, 1), 450);
  EXPECT_GE(ms(1, 2), 90);
  EXPECT_GE(ms(2, 3), 90);
  EXPECT_EQ(1, get_ping_status());
  rp215_timer();
  EXPECT_EQ(want[2], ble_pty_->read_available(500));

  EXPECT_EQ(1, iot_ctl_mcu_watchdog(0));
  EXPECT_EQ(watchdog_frame(0xB0, 1), ble_pty_->read_available(500));
  EXPECT_EQ(0, get_ping_status());
  rp215_timer();  // disarmed: no feed
  EXPECT_TRUE(ble_pty_->read_available(50).empty());
}
