// The BLE link and the vehicle link running in-process, with their threads,
// against the simulated BLE MCU and the simulated vehicle on real
// pseudo-terminals, the key line passed from one simulator to the other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"
#include "ble/ble_sim.h"
#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/unit_cmd_handle.h"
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

std::atomic<int> g_poweroffs{0};
std::atomic<int> g_events{0};
// Power-offs and event 3 counted instead of done or published.
struct UnitFakes : providers::System, events::Sink {
  void restart() override {}
  void poweroff() override { ++g_poweroffs; }
  int set_net_led() override { return 0; }
  int event(int code) override {
    if (code == 3) ++g_events;
    return 1;
  }
  int ota_result(const char *, const uint8_t *, int) override { return 0; }
};
UnitFakes &unit_fakes() {
  static UnitFakes *f = new UnitFakes;  // never destroyed: link threads may still ask
  return *f;
}

int count(const std::vector<blesim::Record> &rs, const std::string &kind, uint16_t id) {
  int n = 0;
  for (auto &r : rs)
    if (r.kind == kind && r.bytes.size() >= 10 && uint16_t(r.bytes[3] | (r.bytes[4] << 8)) == id) ++n;
  return n;
}

}  // namespace

class BleSimLinkTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    // The real port writers: frames must reach the simulators.
    static dev_opencpu_t table{};
    table.write_data_to_GD = write_data_to_GD;
    table.write_data_to_bluetooth = write_data_to_bluetooth;
    dev_opencpu_unregister();  // in place of the recording table
    dev_opencpu_register(&table);
    vehicle::set_ble_side(vehicle::BleSide{post_BlePackageProtocol, set_power_key_line});
    sb_->write("/iot/conf/iot.ini",
               "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
               "WorkingMode=1\nLowPowerThreshold=30\n");
    init_iotconfig();
    providers::install(static_cast<providers::System *>(&unit_fakes()));
    events::install(&unit_fakes());
    g_poweroffs = 0;
    g_events = 0;
    sys_status::reset_for_tests();
    ble_link::reset_for_tests();
    // Byte waits of 400 ms (a 700 ms split cuts the frame), request waits of
    // 400 ms that always see one of the vehicle's 200 ms announcements.
    plat::set_time_scale(5);

    vehiclesim::VehicleSim::Options vo;
    vo.root = sb_->root();
    vo.announce_period_ms = 200;
    vehicle_ = std::make_unique<vehiclesim::VehicleSim>(vo);
    blesim::BleSim::Options bo;
    bo.root = sb_->root();
    bo.clock_scale = 30;  // watchdog seconds pass 30 times faster
    bo.split_gap_ms = 700;
    ble_ = std::make_unique<blesim::BleSim>(bo);
    ble_->on_key_line([this](bool pressed) { vehicle_->key_line(pressed); });
    std::string err;
    ASSERT_TRUE(vehicle_->start(&err)) << err;
    ASSERT_TRUE(ble_->start(&err)) << err;
    ASSERT_EQ(1, init_mcu_usart());
    ble_recv_thread_create();
    ble_read_thread_create();
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
    ASSERT_EQ(1, init_lock_usart());
  }
  void TearDown() override {
    ble_read_thread_destroy();
    com_uart_read_thread_destroy();
    CloseMCUCom();
    lock_usart_CloseCom();
    ble_.reset();
    vehicle_.reset();
    providers::install(static_cast<providers::System *>(nullptr));
    events::install(static_cast<events::Sink *>(nullptr));
    std::this_thread::sleep_for(300ms);
    PeriphTest::TearDown();
  }
  std::unique_ptr<vehiclesim::VehicleSim> vehicle_;
  std::unique_ptr<blesim::BleSim> ble_;
};

// A press of the key line toggles the vehicle: the unit presses only when the
// vehicle's state differs from the request, so a repeated command changes nothing.
TEST_F(BleSimLinkTest, PowerCommandThroughTheKeyLine) {
  auto keys = [this] {
    std::vector<uint8_t> k;
    for (auto &r : ble_->records())
      if (r.kind == "key") k.push_back(r.cmd);
    return k;
  };
  struct Case {
    bool from, request;
  } cases[] = {{true, true}, {true, false}, {false, false}, {false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.from ? "on" : "off") + ", request " + (c.request ? "on" : "off"));
    vehicle_->set_power(c.from);
    size_t k0 = keys().size();
    int p0 = vehicle_->key_presses();
    EXPECT_EQ(1, ebike_power_ctl(c.request ? 1 : 0));
    EXPECT_EQ(c.request, vehicle_->scenario().power_on);
    EXPECT_EQ(p0 + (c.from != c.request ? 1 : 0), vehicle_->key_presses());
    if (c.from != c.request) {
      EXPECT_TRUE(wait_until([&] { return keys().size() == k0 + 2; }, 2s));
      std::vector<uint8_t> k = keys();
      EXPECT_EQ(std::vector<uint8_t>({1, 0}), std::vector<uint8_t>(k.begin() + long(k0), k.end()));  // pressed, released
    } else {
      EXPECT_EQ(k0, keys().size());  // the key line untouched
    }
  }
  // A key line that does not reach the vehicle: result 0, the vehicle as it was.
  ble_->set_silence(true);
  EXPECT_EQ(0, ebike_power_ctl(0));
  EXPECT_TRUE(vehicle_->scenario().power_on);
  ble_->set_silence(false);
}

TEST_F(BleSimLinkTest, AppAndPollThroughTheSimulator) {
  std::vector<uint8_t> a;
  for (int i = 0; i < 3 && (a = ble_->app_request(6, 0xF418, {}, 1500)).empty(); ++i) {
  }
  EXPECT_EQ(blesim::BleSim::frame(4, 6, 0xF418, {1, 3, 0, 0x0D}), a);
  a = ble_->app_request(6, 0xF402, {}, 2000);  // forwarded to the BLE MCU, its answer rewrapped
  EXPECT_EQ(blesim::BleSim::frame(4, 6, 0xF402, {0xA0, 0x0F}), a);
  // The vehicle MCU's version, re-sourced; asked again as an app would when
  // the vehicle's answer is lost on a busy line.
  for (int i = 0; i < 3 && (a = ble_->app_request(6, 0xF40D, {}, 1500)).empty(); ++i) {
  }
  EXPECT_EQ(blesim::BleSim::frame(4, 6, 0xF40D, {1, 0, 0, 5}), a);
  EXPECT_TRUE(wait_until([] { return ble_link::battery_copy().iot_battery_pack_voltage == 4000; }, 5s));
  EXPECT_TRUE(wait_until([] { return ble_link::battery_copy().main_battery_status == 1; }, 5s));

  // Broken input among app commands: nothing changed, good frames answered, no slot kept.
  const int interval = get_mqtt_report_interval();
  for (auto fault : {&blesim::BleSim::set_forged, &blesim::BleSim::set_bad_crc, &blesim::BleSim::set_split}) {
    (ble_.get()->*fault)(true);
    EXPECT_TRUE(ble_->app_request(6, 0xF428, {0x05, 0x00}, 1000).empty());
    (ble_.get()->*fault)(false);
    EXPECT_FALSE(ble_->app_request(6, 0xF418, {}, 2000).empty());
  }
  ble_->send_raw({0x02, 0x06, 0x04, 0x28, 0xF4, 0xFF});  // a frame claiming 255 payload bytes, then silence
  ble_->set_garbage(true);
  EXPECT_FALSE(ble_->app_request(6, 0xF418, {}, 2000).empty());
  ble_->set_garbage(false);
  EXPECT_EQ(interval, get_mqtt_report_interval());
  // Only the receive side's current slot is taken.
  EXPECT_TRUE(wait_until([] { return ble_link::free_slots() >= BLE_SLOT_COUNT - 1; }, 2s));
}

TEST_F(BleSimLinkTest, WatchdogFedAndUnfed) {
  EXPECT_EQ(1, iot_ctl_mcu_watchdog(1));
  EXPECT_TRUE(wait_until([this] { return ble_->watchdog_armed(); }, 2s));
  // Fed every 20 simulated seconds for 120: no expiry.
  auto t0 = ble_->now_ms();
  int64_t last_feed = t0;
  while (ble_->now_ms() - t0 < 120000) {
    last_feed = ble_->now_ms();
    rp215_timer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20000 / 30));
  }
  EXPECT_EQ(0, ble_->watchdog_expiries());
  // Unfed: one expiry once 60 simulated seconds have passed, not before.
  EXPECT_TRUE(wait_until([this] { return ble_->watchdog_expiries() == 1; }, 8s));
  int64_t at = 0;
  for (auto &r : ble_->records())
    if (r.kind == "expired") at = r.t_ms;
  EXPECT_GE(at - last_feed, 58000);
  EXPECT_LE(at - last_feed, 75000);
  iot_ctl_mcu_watchdog(0);
}

TEST_F(BleSimLinkTest, MainBatteryLossPowersOffOnlyWhenAcknowledged) {
  ble_->set_main_battery(false);
  ble_->set_silent_ack(true);
  ASSERT_TRUE(wait_until([] { return ble_link::battery_copy().main_battery_status == 0; }, 5s));
  for (int i = 0; i < 61; ++i) check_lowPower();
  EXPECT_TRUE(wait_until([this] { return count(ble_->records(), "frame", 0xF42C) == 3; }, 5s));
  EXPECT_TRUE(wait_until([] { return get_lowPower_status() == 0; }, 3s));
  EXPECT_EQ(0, g_poweroffs.load());  // silent variant: stays on, tries again later
  ble_->set_silent_ack(false);
  for (int i = 0; i < 61; ++i) check_lowPower();
  EXPECT_TRUE(wait_until([] { return g_poweroffs.load() == 1; }, 5s));
  EXPECT_EQ(1, g_events.load());
  EXPECT_EQ(4, count(ble_->records(), "frame", 0xF42C));
}
