// The low-power machine stepped one supervision cycle at a time with a clock
// of the test's own (never waiting), the unit on its backup battery through a
// fake, and every effect checked in the sandbox's journal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/iot_log_internal.h"
#include "iot/ks_lpm.h"
#include "platform/platform.h"
#include "power/lpm_handle.h"
#include "support/provider_fakes.h"
#include "support/sandbox.h"

namespace {

constexpr time_t kNow = 1767225600;  // 2026-01-01

struct Fake {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> main_power{0}, factory_booting{1}, checknv{1}, interval{200}, fix{0}, mqtt{0};
  std::atomic<int64_t> mono{5000000};
  std::atomic<time_t> wall{kNow};
  void call(const std::string &c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(c);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    auto out = calls;
    calls.clear();
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return calls.size();
  }
  void advance_ms(int64_t ms) {
    mono += ms;
    wall += time_t(ms / 1000);
  }
};
Fake *g_fake = nullptr;

lpm::Ops fake_ops() {
  lpm::Ops o{};
  o.main_battery_mode = [] { return g_fake->main_power.load(); };
  o.factory_booting = [] { return g_fake->factory_booting.load(); };
  o.enable_check_nv = [] { return g_fake->checknv.load(); };
  o.backup_interval = [] { return g_fake->interval.load(); };
  o.gps_fix = [] { return g_fake->fix.load(); };
  o.mqtt_up = [] { return g_fake->mqtt.load(); };
  o.lte_connect_ctl = [](int f) { g_fake->call("lte " + std::to_string(f)); return 1; };
  o.airplane_on = [] { g_fake->call("CFUN=0"); return 1; };
  o.airplane_off = [] { g_fake->call("CFUN=1"); return 1; };
  o.gnss_power = [](int on) { g_fake->call("gnss " + std::to_string(on)); return 1; };
  o.watchdog = [](int on) { g_fake->call("wd " + std::to_string(on)); return 1; };
  o.wall_now = [] { return g_fake->wall.load(); };
  o.mono_ms = [] { return g_fake->mono.load(); };
  o.sleep_ms = [](int64_t ms) {
    g_fake->call("pause " + std::to_string(ms));
    g_fake->advance_ms(ms);
  };
  return o;
}

template <class F>
bool wait_for(F f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

class Lpm : public ::testing::Test {
 protected:
  testsupport::Sandbox sb;
  Fake fake;
  lpm::Ops o = fake_ops();

  void SetUp() override {
    core::log_reset_for_tests();  // the service log prints on the console
    g_fake = &fake;
    lpm::set_ops_for_tests(&o);
  }
  void TearDown() override {
    lpm::stop();
    lpm::set_ops_for_tests(nullptr);
    g_fake = nullptr;
  }
  // init_lpm without its thread, then what the thread does before cycling.
  void start() {
    lpm::start(false);
    lpm::begin_supervision();
  }
  // One supervision cycle: its 5 s pause on the fake clock, then the cycle.
  void step() {
    fake.advance_ms(lpm::kCycleSeconds * 1000);
    lpm::cycle();
  }
  // Steps until the state is `want` or `limit` cycles passed; cycles taken.
  int step_until(int want, int limit) {
    for (int i = 1; i <= limit; ++i) {
      step();
      if (get_lpm_status() == want) return i;
    }
    return -1;
  }
  std::vector<std::string> writes(const std::string &path_part) const {
    std::vector<std::string> out;
    for (auto &l : sb.journal())
      if (l.find("\"act\":\"write\"") != std::string::npos && l.find(path_part) != std::string::npos)
        out.push_back(l.substr(l.find("\"path\":")));
    return out;
  }
  size_t count(const std::string &needle) const {
    std::string c = sb.console();
    size_t n = 0;
    for (size_t at = c.find(needle); at != std::string::npos; at = c.find(needle, at + 1)) n++;
    return n;
  }
};

// Main power, "checknv" 0 as loaded, or an interval too short for a timer:
// state 3 whatever happens.
TEST_F(Lpm, StaysOnMainPowerState) {
  struct Case {
    const char *name;
    int main_power, factory_booting, interval;
    bool timer;
  };
  for (const Case &c : {Case{"interval 0", 0, 1, 0, false}, Case{"checknv 0", 0, 0, 200, true},
                        Case{"main power", 1, 1, 200, true}}) {
    SCOPED_TRACE(c.name);
    fake.main_power = c.main_power;
    fake.factory_booting = c.factory_booting;
    fake.interval = c.interval;
    int before = plat::timers_alive();
    start();
    EXPECT_EQ(c.timer, lpm::timer_armed());
    EXPECT_EQ(c.timer ? before + 1 : before, plat::timers_alive());
    EXPECT_EQ(!c.timer, lpm::rtc_disabled());
    fake.mqtt = fake.fix = 1;
    for (int i = 0; i < 100; ++i) {
      step();
      ASSERT_EQ(IOT_LPM_MAIN_POWER, get_lpm_status());
    }
    EXPECT_TRUE(fake.take().empty());
    EXPECT_FALSE(lpm::sleeping());
    lpm::stop();
    EXPECT_EQ(before, plat::timers_alive());
  }
}

// A fix and a session 100 s into the wait: asleep within the next cycle plus
// the 1 s pause before the radio goes, in the order the machine switches.
TEST_F(Lpm, FixAndSessionPutItToSleep) {
  start();
  EXPECT_NE(std::string::npos, sb.console().find("init_lpm *** mBackupBattery_interval:12000"));
  step();  // 3 falls through to the state-0 action in the same cycle
  EXPECT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
  EXPECT_EQ((std::vector<std::string>{"gnss 1", "lte 1"}), fake.take());
  EXPECT_NE(std::string::npos, sb.console().find("rp215_backup_battery_handle, IOT_LPM_BEGIN"));
  const int64_t begun = fake.mono;
  for (int i = 0; i < 20; ++i) step();  // 100 s without a session
  EXPECT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
  EXPECT_NE(std::string::npos, sb.console().find("Waiting goto sleep 100/360  ******"));
  EXPECT_NE(std::string::npos, sb.console().find("IOT_LPM_WAITING_NET_GPS waiting mqtt connect"));
  fake.mqtt = 1;
  step();
  EXPECT_NE(std::string::npos, sb.console().find("IOT_LPM_WAITING_NET_GPS waiting GPS ok"));
  const int64_t ready = fake.mono;
  fake.fix = 1;
  sb.clear_console();
  step();
  EXPECT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  EXPECT_TRUE(lpm::sleeping());
  EXPECT_LE(fake.mono - ready, (lpm::kCycleSeconds + 1) * 1000);
  EXPECT_GT(ready - begun, 100 * 1000);
  EXPECT_EQ((std::vector<std::string>{"pause 1000", "lte 0", "gnss 0", "wd 0", "CFUN=0"}), fake.take());
  EXPECT_NE(std::string::npos, sb.console().find("LPW Submit success ... ..., goto Sleep"));
  EXPECT_NE(std::string::npos, sb.console().find("goto sleep success"));

  // Asleep: every cycle asserts it again.
  sb.clear_console();
  step();
  step();
  EXPECT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  EXPECT_EQ((std::vector<std::string>{"wd 0", "CFUN=0", "wd 0", "CFUN=0"}), fake.take());
  EXPECT_EQ(2u, count("goto sleep success"));
}

// No session for 360 s: the timeout path, asleep without a fix; the wait is
// measured on the monotonic clock, restarted once by the clock being set
// from 1970 and neither ended nor stretched by a clock set backwards.
TEST_F(Lpm, WaitTimesOut) {
  struct Case {
    const char *name;
    time_t wall_at_start;
    int jump_after_s;  // -1: none
    time_t jump_to;
    int asleep_after_s;  // seconds of the wait when it sleeps
  };
  const Case cases[] = {
      {"no session", kNow, -1, 0, 365},
      {"clock set from 1970", 100, 200, kNow, 205 + 365},  // restarted by the cycle after the jump
      {"clock set backwards, still past 2021", kNow, 100, kNow - 86400 * 365, 365},
      {"clock set back to 1970", kNow, 100, 100, 365},
      {"clock set forwards a year", kNow, 100, kNow + 86400 * 365, 365},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake.wall = c.wall_at_start;
    fake.fix = 1;  // a fix alone does not end the wait
    start();
    step();
    ASSERT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
    fake.take();
    int waited = 0;
    while (get_lpm_status() == IOT_LPM_WAITING_NET_GPS && waited < 2000) {
      if (waited == c.jump_after_s) fake.wall = c.jump_to;
      step();
      waited += lpm::kCycleSeconds;
    }
    EXPECT_EQ(c.asleep_after_s, waited);
    EXPECT_EQ(IOT_LPM_SLEEP, get_lpm_status());
    EXPECT_EQ((std::vector<std::string>{"pause 1000", "lte 0", "gnss 0", "wd 0", "CFUN=0"}), fake.take());
    EXPECT_NE(std::string::npos, sb.console().find("IOT_LPM_WAITING_NET_GPS timeout, goto sleep"));
    lpm::stop();
    sb.clear_console();
  }
}

// Put to sleep, then woken: an SMS does not wake it, an RTC alarm through
// the pipe does, the timer does; on main power a timer only logs.
TEST_F(Lpm, WakeEvents) {
  start();
  step();
  fake.mqtt = fake.fix = 1;
  step();
  ASSERT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  fake.take();

  ks_wakeup_hander(E_KS_LPM_WAKEUP_NEW_SMS);
  EXPECT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  EXPECT_TRUE(lpm::sleeping());
  EXPECT_TRUE(fake.take().empty());
  EXPECT_NE(std::string::npos, sb.console().find("read id is 1, event KS_MDM_WAKEUP_NEW_SMS."));

  // An RTC alarm written into the pipe, as the power-management service does.
  int fd = ::open(sb.path("/tmp/wakemsgid_fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1, ::write(fd, "6", 1));
  ::close(fd);
  ASSERT_TRUE(wait_for([&] { return !lpm::sleeping(); }));
  ASSERT_TRUE(wait_for([&] { return fake.size() >= 4; }));
  EXPECT_EQ(IOT_LPM_BEGIN, get_lpm_status());
  EXPECT_EQ((std::vector<std::string>{"wd 1", "CFUN=1", "gnss 1", "lte 1"}), fake.take());
  EXPECT_NE(std::string::npos, sb.console().find("Wakeup success 6"));
  step();  // a new wake-up cycle begins
  EXPECT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
  step();
  ASSERT_EQ(IOT_LPM_SLEEP, get_lpm_status());
  fake.take();

  // The periodic timer, fired at once.
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_FALSE(lpm::sleeping());
  EXPECT_EQ(IOT_LPM_BEGIN, get_lpm_status());
  EXPECT_EQ((std::vector<std::string>{"CFUN=1", "gnss 1", "lte 1", "wd 1"}), fake.take());
  EXPECT_NE(std::string::npos, sb.console().find("Wakeup success timer"));

  // The vehicle MCU forcing a wake from state 1.
  step();
  ASSERT_EQ(IOT_LPM_WAITING_NET_GPS, get_lpm_status());
  fake.take();
  mcu_force_disable_sleeping();
  EXPECT_EQ(IOT_LPM_BEGIN, get_lpm_status());
  EXPECT_EQ((std::vector<std::string>{"gnss 1", "lte 1"}), fake.take());  // not asleep: no radio or lock change

  // Main power back: the timer only logs.
  fake.main_power = 1;
  step();
  ASSERT_EQ(IOT_LPM_MAIN_POWER, get_lpm_status());
  sb.clear_console();
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_TRUE(fake.take().empty());
  EXPECT_NE(std::string::npos, sb.console().find("posix_timer_hander main battery online, don't report."));
  EXPECT_EQ(std::string::npos, sb.console().find("Wakeup success"));
}

// The sysfs writes: the wake lock made with "LPM_LOCK_KEY 1000" zero-padded to
// 24 bytes, taken and released by name alone, autosleep "mem" and "off" as 3
// bytes, USB off and on in their orders; disable_sleep while awake writes nothing.
TEST_F(Lpm, SysfsEffects) {
  const std::string pad = [] {
    std::string z;
    for (int i = 0; i < 12; ++i) z += "\\u0000";
    return z;
  }();
  start();
  EXPECT_EQ(std::string("LPM_LOCK_KEY 1000\0\0\0\0\0\0\0", 24), sb.read("/sys/power/wake_lock"));
  EXPECT_EQ(0, disable_sleep());
  EXPECT_EQ(1u, writes("/sys/").size());  // the create only

  step();
  fake.mqtt = fake.fix = 1;
  step();
  ASSERT_TRUE(lpm::sleeping());
  ASSERT_EQ(1, disable_sleep());
  EXPECT_EQ(0, disable_sleep());
  const std::vector<std::string> want = {
      "\"path\":\"/sys/power/wake_lock\",\"data\":\"LPM_LOCK_KEY 1000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\\u0000\"}",
      "\"path\":\"/sys/power/wake_unlock\",\"data\":\"LPM_LOCK_KEY" + pad + "\"}",
      "\"path\":\"/sys/power/autosleep\",\"data\":\"mem\"}",
      "\"path\":\"/sys/devices/virtual/android_usb/android0/dusb\",\"data\":\"0\"}",
      "\"path\":\"/sys/devices/virtual/android_usb/android0/enable\",\"data\":\"0\"}",
      "\"path\":\"/sys/power/wake_lock\",\"data\":\"LPM_LOCK_KEY" + pad + "\"}",
      "\"path\":\"/sys/power/autosleep\",\"data\":\"off\"}",
      "\"path\":\"/sys/devices/virtual/android_usb/android0/enable\",\"data\":\"1\"}",
      "\"path\":\"/sys/devices/virtual/android_usb/android0/dusb\",\"data\":\"1\"}",
  };
  EXPECT_EQ(want, writes("/sys/"));
  EXPECT_EQ("off", sb.read("/sys/power/autosleep"));

  // "checknv" switched off after start: the machine still runs (it gates on
  // the value at load) but USB stays on while asleep.
  fake.checknv = 0;
  step();
  step();
  ASSERT_TRUE(lpm::sleeping());
  EXPECT_TRUE(writes("android_usb").size() == 4);
  ASSERT_EQ(1, disable_sleep());
  EXPECT_TRUE(writes("android_usb").size() == 4);
}

TEST_F(Lpm, WakeLockNodesMissingOrNameTooLong) {
  ::unlink(sb.path("/sys/power/wake_lock").c_str());
  ::unlink(sb.path("/sys/power/autosleep").c_str());
  start();
  EXPECT_NE(std::string::npos, sb.console().find("Sysfs node '/sys/power/wake_lock' does not exist!"));
  EXPECT_NE(std::string::npos, sb.console().find("init_lpm Create wake lock error!"));
  EXPECT_EQ(0, Ks_wakelock_lock("LPM_LOCK_KEY", 13));
  EXPECT_NE(std::string::npos, sb.console().find("Sysfs node /sys/power/wake_lock does not exist!"));
  EXPECT_EQ(0, Ks_autosleep_enable());
  EXPECT_NE(std::string::npos, sb.console().find("Sysfs node '/sys/power/autosleep' does not exist!"));
  EXPECT_FALSE(sb.exists("/sys/power/wake_lock"));  // nothing made in their place
  EXPECT_FALSE(sb.exists("/sys/power/autosleep"));
  // A name that does not fit the size given is refused, not cut.
  EXPECT_EQ(0, Ks_wakelock_unlock("LPM_LOCK_KEY", 12));
  EXPECT_EQ(0, Ks_wakelock_unlock("A_NAME_OF_MORE_THAN_24_BYTES", 30));
  EXPECT_EQ(1, Ks_wakelock_unlock("LPM_LOCK_KEY", 13));
  EXPECT_EQ(1u, writes("wake_unlock").size());
  EXPECT_EQ(1, sysfs_check_exist("/sys/power/wake_unlock"));
  EXPECT_EQ(0, sysfs_check_exist("/sys/power/wake_lock"));
}

// init_lpm as a host calls it: its own thread cycles every 5 s of the time
// scale, and stopping ends thread, timer and monitor.
TEST_F(Lpm, SupervisionThreadRunsAndStops) {
  plat::set_time_scale(500);  // 5 s cycles in 10 ms
  int before = plat::timers_alive();
  fake.fix = fake.mqtt = 1;
  init_lpm();
  ASSERT_TRUE(wait_for([] { return get_lpm_status() == IOT_LPM_SLEEP; }));
  lpm::stop();
  EXPECT_FALSE(fake.take().empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // several cycles' worth
  EXPECT_TRUE(fake.take().empty()) << "the thread cycles after its stop";
  EXPECT_EQ(before, plat::timers_alive());
  plat::set_time_scale(1);
}

}  // namespace

namespace {

// The share of a day the stepped machine keeps the unit awake on its backup
// battery at "BackupBatteryInterval" 200, the session and a fix there 30 s
// after each wake. Cycles while asleep only assert the sleep again, so the
// clock jumps over them to the next expiry of the wake timer.
TEST_F(Lpm, AwakeShareOfADay) {
  fake.interval = 200;
  start();
  const int64_t day_ms = 86400LL * 1000, period_ms = 200LL * 60 * 1000;
  const int64_t t0 = fake.mono;
  int64_t next_wake = t0 + period_ms, awake_ms = 0, woke_at = t0;
  fake.mqtt = fake.fix = 0;
  int wakes = 0;
  bool was_sleeping = false;
  // The unit starts awake (state 3 to 0 to 1) and the first fix takes 30 s too.
  while (fake.mono - t0 < day_ms) {
    if (lpm::sleeping()) {
      if (!was_sleeping) awake_ms += fake.mono - woke_at;
      was_sleeping = true;
      // The timer expires between two cycles (here half-way).
      int64_t cycles = (next_wake - fake.mono) / 5000;
      fake.mono += cycles * 5000 + 2500;
      if (fake.mono - t0 >= day_ms) break;
      posix_timer_hander(sigval{});
      woke_at = fake.mono;
      next_wake += period_ms;
      fake.mqtt = fake.fix = 0;
      wakes++;
      was_sleeping = false;
      fake.mono += 2500;
      lpm::cycle();
      continue;
    }
    if (fake.mono - woke_at >= 30000) fake.mqtt = fake.fix = 1;
    step();
  }
  if (!lpm::sleeping()) awake_ms += fake.mono - woke_at;
  const double share = double(awake_ms) / double(day_ms);
  // Stated currents of the module: awake (LTE attached, GNSS tracking) and
  // suspended with the radio off; a 1000 mAh backup battery.
  const double awake_ma = 60.0, sleep_ma = 1.5, capacity_mah = 1000.0;
  const double mean_ma = share * awake_ma + (1 - share) * sleep_ma;
  printf("wakes per day %d, awake %.0f s a day (%.3f %%), mean %.2f mA: %.0f h on %.0f mAh"
         " (awake all the time: %.0f h)\n",
         wakes, awake_ms / 1000.0, share * 100, mean_ma, capacity_mah / mean_ma, capacity_mah,
         capacity_mah / awake_ma);
  RecordProperty("awake_share_percent", std::to_string(share * 100));
  EXPECT_EQ(7, wakes);
  // Each wake: up to a cycle to begin, 30 s to the fix, up to a cycle to see
  // it and the 1 s pause.
  EXPECT_GT(share, (8 * 31.0) / 86400);
  EXPECT_LT(share, (8 * 42.0) / 86400);
}

}  // namespace

// The machine's battery question goes to the vehicle provider: one fake puts
// the unit on its backup battery.
TEST(LpmOps, MainBatteryFromTheVehicleProvider) {
  struct OnBackup : fakes::Vehicle {
    int main_battery() override { return 0; }
  } backup;
  struct OnMain : fakes::Vehicle {
    int main_battery() override { return 1; }
  } main_power;
  const lpm::Ops o = lpm::real_ops();
  {
    providers::Installed<providers::Vehicle> f(&backup);
    EXPECT_EQ(0, o.main_battery_mode());
  }
  {
    providers::Installed<providers::Vehicle> f(&main_power);
    EXPECT_EQ(1, o.main_battery_mode());
  }
}
