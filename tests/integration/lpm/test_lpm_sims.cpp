// The low-power machine's effects where a unit would see them: the watchdog
// frames at the simulated BLE MCU, the radio commands at the simulated modem
// and the GNSS session of its location service, with the real radio, GNSS and
// watchdog operations. Only the battery, the session, the fix and the clock
// are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ble/ble_sim.h"
#include "core/iot_log_internal.h"
#include "ks_common_api/ks_internal.h"
#include "modem/modem_sim.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "positioning/positioning_internal.h"
#include "power/lpm_handle.h"
#include "qmi/modem_link.h"
#include "support/sandbox.h"

namespace {

std::atomic<int> g_fix{0};
std::atomic<int64_t> g_mono{1000000};
std::atomic<time_t> g_wall{1767225600};

bool wait_for(const std::function<bool()> &f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

class LpmSims : public ::testing::Test {
 protected:
  testsupport::Sandbox sb;
  std::unique_ptr<modemsim::ModemSim> modem;
  std::unique_ptr<blesim::BleSim> ble;
  lpm::Ops o = lpm::real_ops();

  void SetUp() override {
    core::log_reset_for_tests();
    qmisim::reset_for_tests();
    ks::reset_for_tests();
    plat::set_time_scale(10.0 / 3);  // AT quiet time 300 ms
    positioning::client_reset_for_tests();
    modemsim::Options mo;
    mo.root = sb.root();
    mo.scenario_text = "[gnss]\ninterval_ms = 600000\n";
    modem = std::make_unique<modemsim::ModemSim>(mo);
    std::string err;
    ASSERT_TRUE(modem->start(&err)) << err;
    blesim::BleSim::Options bo;
    bo.root = sb.root();
    ble = std::make_unique<blesim::BleSim>(bo);
    ASSERT_TRUE(ble->start(&err)) << err;
    ASSERT_EQ(1, init_mcu_usart());
    // On the backup battery, the session up; the fix and the clock are ours.
    o.main_battery_mode = [] { return 0; };
    o.factory_booting = [] { return 1; };
    o.enable_check_nv = [] { return 1; };
    o.backup_interval = [] { return 200; };
    o.mqtt_up = [] { return 1; };
    o.gps_fix = [] { return g_fix.load(); };
    o.wall_now = [] { return g_wall.load(); };
    o.mono_ms = [] { return g_mono.load(); };
    o.sleep_ms = [](int64_t ms) { g_mono += ms; };
    lpm::set_ops_for_tests(&o);
  }
  void TearDown() override {
    lpm::stop();
    lpm::set_ops_for_tests(nullptr);
    CloseMCUCom();
    positioning::client_reset_for_tests();
    if (ble) ble->stop();
    if (modem) modem->stop();
    qmisim::reset_for_tests();
    ks::reset_for_tests();
  }
  void step() {
    g_mono += lpm::kCycleSeconds * 1000;
    lpm::cycle();
  }
  int cfun(const char *which) const {
    auto c = modem->at_commands();
    return int(std::count_if(c.begin(), c.end(), [&](const std::string &l) { return l.find(which) != std::string::npos; }));
  }
  std::vector<int> watchdog_subs() const {
    std::vector<int> out;
    for (auto &r : ble->records())
      if (r.kind == "caret" && r.cmd == 0xFF) out.push_back(r.sub);
    return out;
  }
  bool gnss_running() { return modem->control("status").find("loc_running=1") != std::string::npos; }
};

TEST_F(LpmSims, SleepAndWakeReachTheSimulators) {
  g_fix = 0;
  lpm::start(false);
  lpm::begin_supervision();
  step();  // the wake-up cycle begins: GNSS and radio on
  ASSERT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
  EXPECT_TRUE(wait_for([&] { return gnss_running(); })) << modem->control("status");
  EXPECT_EQ(1, cfun("AT+CFUN=1"));

  g_fix = 1;
  step();  // asleep: radio, GNSS and watchdog off
  ASSERT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  EXPECT_TRUE(wait_for([&] { return !gnss_running(); })) << modem->control("status");
  // The data connection's release and the sleep each switch the radio off.
  EXPECT_EQ(2, cfun("AT+CFUN=0"));
  EXPECT_TRUE(wait_for([&] { return watchdog_subs() == std::vector<int>{0xB0}; }));
  EXPECT_FALSE(ble->watchdog_armed());

  // The wake timer: radio, GNSS and the watchdog's pings back.
  ble->clear_records();
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_EQ(IOT_LPM_BEGIN, get_lpm_status());
  EXPECT_FALSE(lpm::sleeping());
  EXPECT_EQ(3, cfun("AT+CFUN=1"));  // out of sleep, then the data connection wanted
  EXPECT_TRUE(wait_for([&] { return gnss_running(); }));
  EXPECT_TRUE(wait_for([&] { return ble->watchdog_armed(); }));
  EXPECT_TRUE(wait_for([&] { return watchdog_subs() == std::vector<int>{0xA0, 0xB1, 0xFF, 0xFF}; }));
  EXPECT_EQ("1", sb.read("/sys/devices/virtual/android_usb/android0/dusb"));
  EXPECT_EQ("off", sb.read("/sys/power/autosleep"));
}

}  // namespace
