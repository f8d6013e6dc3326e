// The vehicle link running in-process, with its threads, against the simulated
// vehicle on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "cloud/telemetry.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/peripherals/periph_fixture.h"
#include "vehicle/vehicle_sim.h"

using namespace periph_test;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// A poll cycle takes about 3 s here; the deadlines leave room for a loaded
// machine and for an emulator (qemu-user on the module build runs several times
// slower). Waits end as soon as the values are there.
constexpr auto kFirstCycle = 20s;
constexpr auto kNextCycle = 12s;

}  // namespace

class VehicleLinkTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    // Byte waits of 400 ms (a split gap of 1.2 s loses the frame), poll gaps
    // of 60 ms (a whole cycle in 3 s), the 2 s request waits 400 ms.
    plat::set_time_scale(5);
    vehiclesim::VehicleSim::Options o;
    o.root = sb_->root();
    o.split_gap_ms = 1200;
    o.scenario.batteries[2].present = false;
    sim_ = std::make_unique<vehiclesim::VehicleSim>(o);
    std::string err;
    ASSERT_TRUE(sim_->start(&err)) << err;
    ASSERT_EQ(1, init_lock_usart());
    com_uart_read_thread_create();  // the previous test stopped it
    ASSERT_TRUE(serial::vehicle_port().is_open());
  }
  void TearDown() override {
    // Quiet the link's threads before the sandbox (and its console capture) goes.
    com_uart_read_thread_destroy();
    lock_usart_CloseCom();
    sim_.reset();
    wait_until([] { return lock_com_size_read() == 0; }, 3s);
    std::this_thread::sleep_for(300ms);
    PeriphTest::TearDown();
  }
  static bool polled_values_match(const vehiclesim::Scenario &s) {
    mc_info_t m = vehicle::mc_info_copy();
    battery_info_t b = battery::info_copy();
    return m.odo == s.odo && m.odorange == s.range_raw / 10000 && m.CurrentSupportLevel == s.assist &&
           m.MotorPowerOut == s.motor_power && m.HumanPower == s.human_power && m.BikeSpeed == s.speed &&
           m.Candence == s.cadence && m.ErrorStatus == s.motor_error && b.BatterySoC == s.batteries[0].soc &&
           b.BatteryPackageVoltage[0] == s.batteries[0].voltage && b.BatteryCurrent[0] == s.batteries[0].current &&
           b.BatteryTemperature[0] == s.batteries[0].temperature && b.BatteryCapacity[0] == s.batteries[0].remaining &&
           b.BatteryCharging[0] == s.batteries[0].charging && b.Battery2SoC == s.batteries[1].soc &&
           b.Battery1Address == 0x05 && b.Battery2Address == 0x15 && b.Battery1Enable == 1 && b.Battery2Enable == 1 &&
           b.Battery3Enable == 0xFF;
  }
  uint16 lock(uint8_t v) {
    const uint8_t cmd[2] = {v, 0};
    uint16 ok = 9;
    get_ctrl_lock_info(cmd, &ok);
    return ok;
  }
  uint16 light(uint8_t v) {
    const uint8_t cmd[2] = {v, 0};
    uint16 ok = 9;
    get_ctrl_light_info(cmd, &ok);
    return ok;
  }
  std::unique_ptr<vehiclesim::VehicleSim> sim_;
};

TEST_F(VehicleLinkTest, PolledValuesReachTheRecords) {
  vehiclesim::Scenario s = sim_->scenario();
  EXPECT_TRUE(wait_until([&] { return polled_values_match(s); }, kFirstCycle));
  // The power state comes with the vehicle's announcement (once a second), not with the poll.
  EXPECT_TRUE(wait_until([] { return get_BikeOnStatus() == 1; }, kNextCycle))
      << sim_->stats().announcements << " announcements";
  EXPECT_EQ(0, get_MotorLockStatus());
  EXPECT_GE(sim_->stats().last_csq, 0);
  // A change in the vehicle shows up with the next cycle.
  sim_->update([](vehiclesim::Scenario &sc) {
    sc.odo = 777;
    sc.batteries[0].current = -321;
  });
  EXPECT_TRUE(wait_until([] {
    return vehicle::mc_info_copy().odo == 777 && battery::info_copy().BatteryCurrent[0] == -321;
  }, kNextCycle));
}

TEST_F(VehicleLinkTest, LockAndLightChangeTheMotorController) {
  EXPECT_EQ(1, lock(1));
  EXPECT_TRUE(sim_->scenario().locked);
  EXPECT_EQ(1, get_MotorLockStatus());
  EXPECT_EQ(1, lock(0));
  EXPECT_FALSE(sim_->scenario().locked);
  EXPECT_EQ(1, light(1));
  EXPECT_TRUE(sim_->scenario().light);
  EXPECT_TRUE(wait_until([] { return (vehicle::bits_field8() & BITS_LIGHT_ON) != 0; }, 5s));
  EXPECT_EQ(1, light(0));
  EXPECT_FALSE(sim_->scenario().light);
}

TEST_F(VehicleLinkTest, SilentVehicleGivesZeroAfterThreeTries) {
  sim_->set_silence(true);
  sim_->clear_stats();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, lock(1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1100ms);  // three 400 ms waits
  EXPECT_EQ(3, sim_->stats().lock_commands);
  sim_->set_silence(false);
  EXPECT_EQ(1, lock(1));
}

TEST_F(VehicleLinkTest, PowerCommandEndsWithTheAnnouncedState) {
  // The key line is the BLE MCU's: here the test switches the simulated vehicle
  // once the unit has pressed it.
  sim_->clear_stats();
  ASSERT_TRUE(sim_->scenario().power_on);
  auto off = std::async(std::launch::async, [] { return ebike_power_ctl(0); });
  ASSERT_TRUE(wait_until([&] { return !outbox().key_lines().empty(); }, 10s));
  sim_->set_power(false);
  EXPECT_EQ(1, off.get());
  EXPECT_EQ(0, get_BikeOnStatus());
  EXPECT_EQ(3, get_system_power());
  EXPECT_EQ((std::vector<int>{0, 1}), outbox().key_lines());  // one press, released
  // Nobody switches it on: the off announcements do not end an "on" command.
  int before = sim_->stats().power_queries;
  EXPECT_EQ(0, ebike_power_ctl(1));
  EXPECT_GE(sim_->stats().power_queries - before, 4);  // the state, then three waits
  EXPECT_EQ((std::vector<int>{0, 1, 0, 1}), outbox().key_lines());
}

TEST_F(VehicleLinkTest, ExtraAndBatteryInformation) {
  // Poll answers captured while a query waits cost a retry; without the poll
  // every query is answered at the first try.
  com_uart_read_thread_destroy();
  vehiclesim::Scenario s = sim_->scenario();
  uint8_t motor[106];
  memset(motor, 0xFF, sizeof(motor));
  get_extra_motor_info_t(motor);
  EXPECT_EQ(Bytes(s.motor_sn.begin(), s.motor_sn.end()), Bytes(motor + 24, motor + 48));
  EXPECT_EQ(Bytes(s.motor_sw.begin(), s.motor_sw.end()), Bytes(motor + 48, motor + 52));
  EXPECT_EQ(Bytes(s.motor_boot.begin(), s.motor_boot.end()), Bytes(motor + 52, motor + 56));
  EXPECT_EQ(0, memcmp(motor + 56, "C20", 3));
  EXPECT_EQ(0xFF, motor[59]);
  uint8_t disp[54];
  memset(disp, 0xFF, sizeof(disp));
  get_extra_display_info_t(disp);
  EXPECT_EQ(Bytes(s.display_sw.begin(), s.display_sw.end()), Bytes(disp, disp + 4));
  EXPECT_EQ(0, memcmp(disp + 4, "DC35", 4));
  uint8_t gd[4];
  get_extra_gd_info_t(gd);
  EXPECT_EQ(Bytes(s.gd_app.begin(), s.gd_app.end()), Bytes(gd, gd + 4));

  uint8_t rec[BATTERY_RESPONSE_SIZE];
  memset(rec, 0xFF, sizeof(rec));
  EXPECT_EQ(1, get_battery2_response_info(rec));
  const vehiclesim::Battery &b = s.batteries[1];
  EXPECT_EQ(Bytes(7, 0xFF), Bytes(rec, rec + 7));
  EXPECT_EQ(0, memcmp(rec + 7, b.manufacturer.data(), b.manufacturer.size()));
  EXPECT_EQ(0, memcmp(rec + 31, b.sn.data(), 24));
  EXPECT_EQ(b.health, rec[67]);
  EXPECT_EQ(b.full, rec[68] | (rec[69] << 8));
  EXPECT_EQ(b.soc, rec[76] | (rec[77] << 8));
  EXPECT_EQ(uint16_t(b.current), rec[80] | (rec[81] << 8));
  EXPECT_EQ(b.temperature, rec[82] | (rec[83] << 8));
  com_uart_read_thread_create();
}

TEST_F(VehicleLinkTest, SilentBatteryLeavesItsQueriesUnanswered) {
  ASSERT_TRUE(wait_until([] { return battery::info_copy().Battery2Enable == 1; }, kFirstCycle));
  sim_->set_battery_silent(2, true);
  int16_t soc = 0x55;
  EXPECT_EQ(0, get_Battery2SOC_info(&soc));
  EXPECT_EQ(0x55, soc);
  int16_t soc1 = 0;
  EXPECT_EQ(1, get_Battery1SOC_info(&soc1));
  EXPECT_EQ(sim_->scenario().batteries[0].soc, soc1);
  EXPECT_EQ(sim_->scenario().batteries[1].soc, battery::info_copy().Battery2SoC);  // last value kept
}

// Garbage between frames, bad CRCs and frames split by a long gap: the link
// keeps running, the records only ever hold the vehicle's true values (or the
// cleared ones), and good frames afterwards are handled.
TEST_F(VehicleLinkTest, LineFaultsDoNotCrashHangOrCorruptRecords) {
  const vehiclesim::Scenario s = sim_->scenario();
  ASSERT_TRUE(wait_until([&] { return polled_values_match(s); }, kFirstCycle));
  auto sane = [&] {
    mc_info_t m = vehicle::mc_info_copy();
    battery_info_t b = battery::info_copy();
    return (m.odo == s.odo || m.odo == 0xFFFFFFFFu) && (m.HumanPower == s.human_power || m.HumanPower == 0xFFFF) &&
           (m.BikeSpeed == s.speed || m.BikeSpeed == 0xFFFF) &&
           (b.BatteryPackageVoltage[0] == s.batteries[0].voltage || b.BatteryPackageVoltage[0] == 0xFFFF) &&
           (b.BatterySoC == s.batteries[0].soc || b.BatterySoC == 0xFF) && (vehicle::bits_field8() & 0x3E) == 0;
  };
  struct Mode {
    const char *name;
    std::function<void(bool)> set;
  } modes[] = {
      {"garbage", [this](bool on) { sim_->set_garbage(on); }},
      {"bad CRC", [this](bool on) { sim_->set_bad_crc(on); }},
      {"split frames", [this](bool on) { sim_->set_split(on); }},
  };
  for (auto &m : modes) {
    m.set(true);
    // IOT_VEHICLE_SOAK_S lengthens each fault for a manual soak (bench/vehicle/soak_line_faults.sh).
    const char *soak = getenv("IOT_VEHICLE_SOAK_S");
    auto end = std::chrono::steady_clock::now() + (soak ? std::chrono::seconds(atoi(soak)) : 4s);
    int commands = 0;
    while (std::chrono::steady_clock::now() < end) {
      auto t0 = std::chrono::steady_clock::now();
      lock(0);  // must come back within its three waits
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << m.name;
      ++commands;
      EXPECT_TRUE(sane()) << m.name;
      std::this_thread::sleep_for(100ms);
    }
    m.set(false);
    EXPECT_GT(commands, 1) << m.name;
    EXPECT_TRUE(sane()) << m.name;
    // Good frames after the fault are handled again. Queries the fault held up
    // are answered in one burst now, and each stale answer may cost a command a
    // try: on a loaded machine the first command can still lose all three.
    EXPECT_TRUE(wait_until([&] { return lock(0) == 1; }, 6s)) << m.name;
  }
  sim_->update([](vehiclesim::Scenario &sc) { sc.odo = 4242; });
  EXPECT_TRUE(wait_until([] { return vehicle::mc_info_copy().odo == 4242; }, kNextCycle));
  EXPECT_NE(std::string::npos, sb_->console().find("check_error"));
}

// The simulator's unasked error frames reach the error queue in order.
TEST_F(VehicleLinkTest, ErrorFramesQueueTheirCodesInOrder) {
  com_uart_read_thread_destroy();  // the poll's own error answers would interleave
  std::this_thread::sleep_for(500ms);
  int16_t code = 0;
  while (errorCode_count_read() > 0) errorCode_read(&code);
  EXPECT_EQ("error bad code", sim_->command("errors 0x0101 70000"));
  EXPECT_EQ("ok", sim_->command("errors 0x0101 0x0202 771"));
  std::vector<int> got;
  EXPECT_TRUE(wait_until([&] {
    while (errorCode_count_read() > 0 && errorCode_read(&code) == 0) got.push_back(uint16_t(code));
    return got.size() >= 3;
  }, 5s));
  EXPECT_EQ(std::vector<int>({0x0101, 0x0202, 0x0303}), got);
  com_uart_read_thread_create();
}

// The cloud replies over the real link: garbage between the vehicle's answers
// still gives whole replies (a field either the vehicle's value or 0xFF), and
// a battery that never answers leaves its record 0xFF.
TEST_F(VehicleLinkTest, TelemetryRepliesCompleteWithGarbageOrSilence) {
  ASSERT_TRUE(wait_until([] { return get_BikeOnStatus() == 1; }, kNextCycle));
  com_uart_read_thread_destroy();
  vehiclesim::Scenario s = sim_->scenario();
  const uint8_t req[13] = {0x01, 0x00, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0};
  const uint8_t iccid[10] = {0x89, 0x86};
  auto value_or_ff = [](const uint8_t *p, const Bytes &want) {
    Bytes got(p, p + want.size());
    return got == want || got == Bytes(want.size(), 0xFF);
  };
  sim_->set_garbage(true);
  uint8_t out[EXTRA_RESPONSE_SIZE];
  uint16 n = 0;
  ASSERT_EQ(1, build_extra_response(req, iccid, out, &n));
  EXPECT_EQ(EXTRA_RESPONSE_SIZE, n);
  EXPECT_EQ(Bytes({0x01, 0x03, 0x00, 0x0D, 0x44, 0x33, 0x22, 0x11, 0xC2, 0x00}), Bytes(out, out + 10));
  EXPECT_EQ(0, memcmp(out + 52, "Qubo20", 6));
  EXPECT_TRUE(value_or_ff(out + 28, Bytes(s.motor_sn.begin(), s.motor_sn.end())));
  EXPECT_TRUE(value_or_ff(out + 162, Bytes(s.gd_app.begin(), s.gd_app.end())));
  sim_->set_garbage(false);
  sim_->set_battery_silent(3, true);
  plat::set_time_scale(25);  // the silent battery's first query runs out
  uint8_t rec[BATTERY_REPLY_SIZE];
  const uint8 index = 2;
  ASSERT_EQ(1, build_battery_response(req, &index, rec, &n));
  EXPECT_EQ(Bytes({0x01, 0x00, 0x44, 0x33, 0x22, 0x11}), Bytes(rec, rec + 6));
  EXPECT_EQ(Bytes(BATTERY_REPLY_SIZE - 7, 0xFF), Bytes(rec + 7, rec + BATTERY_REPLY_SIZE));
  com_uart_read_thread_create();
}
