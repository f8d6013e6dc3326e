// The simulated tester against the unit's factory port in this process, with
// the simulated vehicle on the vehicle link and the simulated BLE MCU on the
// BLE link (receive, delivery and poll threads running) for the forwarded rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/platform.h"
#include "ble/ble_sim.h"
#include "factory/factory_deps.h"
#include "factory/factory_sim.h"
#include "factory/iot_factory_test.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/factory/factory_fixture.h"
#include "vehicle/vehicle_sim.h"

using namespace factory_test;
using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

uint16_t id_of(const std::vector<uint8_t> &f) { return uint16_t(f[3] | (f[4] << 8)); }

// The BLE MCU's view of the unit's backup-battery polls (from node 6).
int polls(const blesim::BleSim &ble) {
  int n = 0;
  for (const auto &r : ble.records())
    if (r.kind == "frame" && r.bytes.size() >= 10 && r.bytes[2] == 0x06 &&
        (id_of(r.bytes) == 0xF402 || id_of(r.bytes) == 0xF404))
      ++n;
  return n;
}

}  // namespace

class TesterAgainstUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_ = std::make_unique<testsupport::Sandbox>();
    {
      std::lock_guard<std::mutex> g(values_mu());
      values() = Values{};
      values().position = false;  // as on the bench: no position, no satellites, zero IMU
      values().snrs.clear();
      values().gs[0] = values().gs[1] = 0;
    }
    factory::reset_for_tests();
    install_values_env();
    set_factory_mode(0);
    dev_opencpu_register(&dev_opencpu);
    opencpu_GD32_recv_register(dev_GD32_recv_handler);
    vehiclesim::VehicleSim::Options vo;
    vo.root = sb_->root();
    vehicle_ = std::make_unique<vehiclesim::VehicleSim>(vo);
    ASSERT_TRUE(vehicle_->start());
    init_lock_usart();
    com_uart_read_thread_destroy();  // no polls on this line: only the forwarded rows

    // The BLE poll reads the real factory flag the tester switches (install_values_env).
    ble_link::reset_for_tests();
    blesim::BleSim::Options bo;
    bo.root = sb_->root();
    ble_ = std::make_unique<blesim::BleSim>(bo);
    ASSERT_TRUE(ble_->start());
    ASSERT_EQ(1, init_mcu_usart());
    ble_recv_thread_create();
    ble_read_thread_create();
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
  }
  void TearDown() override {
    ble_read_thread_destroy();
    ble_recv_thread_destroy();
    CloseMCUCom();
    ble_.reset();
    plat::set_time_scale(1.0);
    set_factory_mode(0);
    ecu_usart_CloseCom();
    lock_usart_CloseCom();
    tester_.reset();
    vehicle_.reset();
    install_real_env();
    sb_.reset();
  }
  void start_tester(const factorysim::Values &v) {
    factorysim::FactorySim::Options o;
    o.root = sb_->root();
    o.pace = false;
    o.timeout_ms = 400;  // room for emulated runs
    o.ble = "on";
    o.values = v;
    tester_ = std::make_unique<factorysim::FactorySim>(o);
    ASSERT_TRUE(tester_->start());
    ASSERT_EQ(1, init_factory_usart());
  }
  std::unique_ptr<testsupport::Sandbox> sb_;
  std::unique_ptr<vehiclesim::VehicleSim> vehicle_;
  std::unique_ptr<blesim::BleSim> ble_;
  std::unique_ptr<factorysim::FactorySim> tester_;
};

TEST_F(TesterAgainstUnit, EveryRowPassesAndForwardedAnswersComeBack) {
  start_tester(factorysim::Values{});
  factorysim::RunSummary s = tester_->run();
  for (const auto &r : s.rows)
    EXPECT_EQ("PASS", r.verdict) << r.name << ": " << r.detail;
  EXPECT_EQ(0, s.skip);
  EXPECT_EQ(int(s.rows.size()), s.pass);
  EXPECT_EQ(0, get_factory_mode());  // the run ends with factory mode off
  // The BLE rows reached the BLE MCU as queries from the tester.
  int from_tester = 0;
  for (const auto &r : ble_->records())
    from_tester += r.kind == "frame" && r.bytes.size() == 10 && r.bytes[1] == 0x07 && r.bytes[2] == 0x09;
  EXPECT_EQ(7, from_tester);
}

// The BLE MCU's frames to node 9 reach the tester as they are, and no handler
// (a 0xF402 the unit handled would change its backup-battery record); the
// app's frame to node 9 takes the downlink way and never reaches the tester.
TEST_F(TesterAgainstUnit, BleFramesForTheTester) {
  start_tester(factorysim::Values{});
  ASSERT_TRUE(wait_until([] { return ble_link::battery_copy().iot_battery_pack_voltage == 4000; }, 2s));
  const auto voltage = blesim::BleSim::frame(0x09, 0x07, 0xF402, {0x0B, 0xB8});
  ble_->send_raw(voltage);
  auto got = tester_->wait_frame(0xF402, 1000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(factorysim::FactorySim::hex(voltage), factorysim::FactorySim::hex(*got));
  std::this_thread::sleep_for(200ms);  // polls answered meanwhile keep the BLE MCU's 4000 mV
  EXPECT_EQ(4000, ble_link::battery_copy().iot_battery_pack_voltage);

  ble_->send_raw(blesim::BleSim::frame(0x09, 0x04, 0xF413, {}));
  EXPECT_FALSE(tester_->wait_frame(0xF413, 500).has_value());
  const auto resourced = blesim::BleSim::frame(0x09, 0x06, 0xF413, {});
  EXPECT_TRUE(wait_until(
      [&] {
        auto seen = vehicle_->stats().last_frames;
        return std::find(seen.begin(), seen.end(), resourced) != seen.end();
      },
      1s))
      << "the app's 0xF4xx frame for node 9 goes to the vehicle re-sourced";
}

// Factory mode on: the BLE MCU sees no backup-battery polls, while forwarded
// queries still reach it; off: the polls resume.
TEST_F(TesterAgainstUnit, FactoryModeIdlesTheBlePoll) {
  ble_read_thread_destroy();
  plat::set_time_scale(10);  // the BLE poll's 5 s gaps last 500 ms
  ble_read_thread_create();
  start_tester(factorysim::Values{});
  ASSERT_TRUE(wait_until([&] { return polls(*ble_) >= 2; }, 2s)) << "no polls before factory mode";
  ASSERT_FALSE(tester_->exchange(0xF41F, {1, 0}, 400).empty());
  std::this_thread::sleep_for(100ms);  // a poll already on its way
  ble_->clear_records();
  std::this_thread::sleep_for(1000ms);  // two poll gaps
  EXPECT_EQ(0, polls(*ble_));
  EXPECT_FALSE(tester_->exchange(0xF413, {}, 400).empty());
  ASSERT_FALSE(tester_->exchange(0xF41F, {0, 0}, 400).empty());
  EXPECT_TRUE(wait_until([&] { return polls(*ble_) >= 2; }, 2s)) << "the polls did not resume";
}

TEST_F(TesterAgainstUnit, WrongAnswersAndBrokenSilencesFail) {
  factorysim::Values v;
  v.imei = "866123045678902";
  v.overrides[0xF418] = "silent";  // the unit answers it
  v.overrides[0x0007] = "*0";      // the unit keeps silent
  v.overrides[0xF424] = "i32 -50..50 -50..50 9990..10010";  // gravity on z; the unit reads zeros
  v.overrides[0xF40C] = "i32 0..0 0..0 0..0";
  start_tester(v);
  std::map<std::string, std::string> verdict;
  for (const auto &r : tester_->run().rows) verdict[r.name] = r.verdict;
  EXPECT_EQ("FAIL", verdict["imei_msg"]);
  EXPECT_EQ("FAIL", verdict["opencpu_app_version"]);
  EXPECT_EQ("FAIL", verdict["handle_boot_message"]);
  EXPECT_EQ("FAIL", verdict["get_gsensor"]);
  EXPECT_EQ("PASS", verdict["get_gyroscope"]);
  EXPECT_EQ("PASS", verdict["iccid_msg"]);
}
