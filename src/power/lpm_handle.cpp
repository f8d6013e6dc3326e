// The low-power machine: wake lock, autosleep, the periodic wake timer, the
// modem's wake events and the supervision thread moving through the states.
#include "power/lpm_handle.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "cellular/lte_handle.h"
#include "cloud/mqtt_handle.h"
#include "config/iot_config.h"
#include "core/providers.h"
#include "core/iot_log.h"
#include "core/worker.h"
#include "iot/iotsdk.h"
#include "iot/ks_lpm.h"
#include "ks_common_api/lpm/ks_lpm_internal.h"
#include "peripherals/sys_status_handle.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"

namespace lpm {
namespace {

constexpr const char *kWakeLock = "/sys/power/wake_lock";
constexpr const char *kWakeUnlock = "/sys/power/wake_unlock";
constexpr const char *kAutosleep = "/sys/power/autosleep";
constexpr const char *kDusb = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr const char *kUsbEnable = "/sys/devices/virtual/android_usb/android0/enable";
constexpr int kLockSize = 13;      // the name and its terminator
constexpr size_t kLockWrite = 24;  // every wake-lock write is this long, zero-padded

struct State {
  std::atomic<int> m_lpm{IOT_LPM_MAIN_POWER};
  std::atomic<int> sys_sleeping{0};
  std::atomic<int> m_disable_rtc{0};
  std::atomic<int> usb_off{0};  // goto_sleep switched USB off
  // The wait for the session and a fix: its start on the monotonic clock, and
  // the wall clock then (to see the clock being set during the wait).
  int64_t wait_start_ms = 0;
  time_t wait_start_wall = 0;
  // One of the supervision cycle and the wake handlers at a time, so a wake
  // is never undone by a cycle that read the state before it.
  std::mutex machine_mu;

  std::mutex run_mu;  // start and stop
  core::Worker supervision{"lpm supervision"};
  bool timer_armed = false;
  timer_t timer{};
  std::atomic<const Ops *> test_ops{nullptr};
};

State &s() {
  static State *st = new State;  // never destroyed: a timer callback may outlive main
  return *st;
}

int gps_fix_now() {
  gps_info_t g;
  memset(&g, 0, sizeof g);
  return iot_get_gps_info(&g) == 1 ? 1 : 0;
}
int gnss_power(int on) { return iot_onoff_pwr(0, on); }
void sleep_plat(int64_t ms) { plat::sleep_ms(ms); }

void on_wake(e_ks_lpm_wakeup_type e) { ks_wakeup_hander(unsigned(e)); }

// The 24 bytes a wake-lock node gets: the text, zero-padded. 0 when the text
// does not fit in the bound the caller gave (refused, never cut).
int format_lock(char (&buf)[kLockWrite], int bound, const char *fmt, const char *name) {
  memset(buf, 0, sizeof buf);
  if (!name || bound <= 0 || size_t(bound) > kLockWrite) return 0;
  int n = snprintf(buf, size_t(bound), fmt, name);
  if (n < 0 || n >= bound) {
    memset(buf, 0, sizeof buf);
    return 0;
  }
  return 1;
}

int write_lock_node(const char *node, const char *name, int bound, const char *fmt, bool named_messages) {
  if (!sysfs_check_exist(node)) {
    if (named_messages)
      mlog(MLOG_ERROR, "Sysfs node %s does not exist!\n", node);
    else
      mlog(MLOG_ERROR, "Sysfs node '/sys/power/wake_lock' does not exist!\n");
    return 0;
  }
  char buf[kLockWrite];
  int rc = format_lock(buf, bound, fmt, name) ? plat::write_file_checked(node, std::string_view(buf, kLockWrite)) : -2;
  if (rc == -1) {
    if (named_messages)
      mlog(MLOG_ERROR, "open sysfs node %s error!\n", node);
    else
      mlog(MLOG_ERROR, "open sysfs node '/sys/power/wake_lock' error!\n");
    return 0;
  }
  if (rc != 0) {
    if (named_messages)
      mlog(MLOG_ERROR, "Failed to write '%s' to sysfs node '%s'!\n", name ? name : "", node);
    else
      mlog(MLOG_ERROR, "Failed to write '%s' to sysfs node '/sys/power/wake_lock'!\n", name ? name : "");
    return 0;
  }
  return 1;
}

int write_autosleep(const char *value) {
  if (!sysfs_check_exist(kAutosleep)) {
    mlog(MLOG_ERROR, "Sysfs node '/sys/power/autosleep' does not exist!\n");
    return 0;
  }
  int rc = plat::write_file_checked(kAutosleep, std::string_view(value, 3));
  if (rc == -1) {
    mlog(MLOG_ERROR, "open sysfs node '/sys/power/autosleep' error!\n");
    return 0;
  }
  if (rc != 0) {
    mlog(MLOG_ERROR, "Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", value);
    return 0;
  }
  return 1;
}

// Awake again: radio, lock and GNSS back, the data connection wanted.
void wake_up() {
  disable_sleep();
  ops().gnss_power(1);
  ops().lte_connect_ctl(1);
}

// Radio and GNSS off after a pause that lets the last publication leave.
void radio_and_gnss_off() {
  ops().sleep_ms(1000);
  ops().lte_connect_ctl(0);
  ops().gnss_power(0);
}

}  // namespace

Ops real_ops() {
  // The battery answer comes from the vehicle provider, so a test puts the
  // unit on its backup battery with one fake.
  return Ops{[] { return providers::vehicle().main_battery(); },
             check_factory_booting,
             get_enable_check_nv,
             get_backupbattery_interval,
             gps_fix_now,
             get_mqtt_status,
             lte_connect_ctl,
             network_set_airplane_on,
             network_set_airplane_off,
             gnss_power,
             iot_ctl_mcu_watchdog,
             plat::wall_time,
             plat::mono_ms,
             sleep_plat};
}

const Ops &ops() {
  static const Ops real = real_ops();
  const Ops *t = s().test_ops.load();
  return t ? *t : real;
}

void set_ops_for_tests(const Ops *o) { s().test_ops.store(o); }

bool sleeping() { return s().sys_sleeping.load() == 1; }
bool rtc_disabled() { return s().m_disable_rtc.load() == 1; }
bool timer_armed() {
  std::lock_guard<std::mutex> g(s().run_mu);
  return s().timer_armed;
}

void begin_supervision() { s().m_lpm = IOT_LPM_MAIN_POWER; }

void cycle() {
  State &st = s();
  const Ops &o = ops();
  std::lock_guard<std::mutex> g(st.machine_mu);
  if (o.main_battery_mode() == 1 || o.factory_booting() == 0 || st.m_disable_rtc.load() == 1) {
    st.m_lpm = IOT_LPM_MAIN_POWER;
    return;
  }
  switch (st.m_lpm.load()) {
    case IOT_LPM_MAIN_POWER:
      st.m_lpm = IOT_LPM_BEGIN;
      [[fallthrough]];
    case IOT_LPM_BEGIN:
      o.gnss_power(1);
      o.lte_connect_ctl(1);
      st.m_lpm = IOT_LPM_WAITING_NET_GPS;
      st.wait_start_ms = o.mono_ms();
      st.wait_start_wall = o.wall_now();
      mlog(MLOG_TRACE, "%d/%s, IOT_LPM_BEGIN \n", __LINE__, "rp215_backup_battery_handle");
      break;
    case IOT_LPM_WAITING_NET_GPS: {
      // The wait is measured on the monotonic clock; only the first sight of
      // the clock being set (after a wait begun in 1970) starts it again.
      time_t now = o.wall_now();
      if (now > kClockSetAfter && st.wait_start_wall < kClockSetAfter) {
        st.wait_start_ms = o.mono_ms();
        st.wait_start_wall = now;
      }
      int64_t waited = (o.mono_ms() - st.wait_start_ms) / 1000;
      plat::console_printf("Waiting goto sleep %lu/%d  ******\n", (unsigned long)waited, kWaitLimitSeconds);
      if (waited > kWaitLimitSeconds) {
        radio_and_gnss_off();
        o.watchdog(0);
        mlog(MLOG_TRACE, "%d/%s, IOT_LPM_WAITING_NET_GPS timeout, goto sleep \n", __LINE__,
             "rp215_backup_battery_handle");
        st.m_lpm = IOT_LPM_SLEEP;
        goto_sleep();
      } else if (o.mqtt_up() != 1) {
        mlog(MLOG_TRACE, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting mqtt connect \n", __LINE__,
             "rp215_backup_battery_handle");
      } else if (o.gps_fix() == 1) {
        radio_and_gnss_off();
        st.m_lpm = IOT_LPM_SLEEP;
        o.watchdog(0);
        goto_sleep();
        mlog(MLOG_TRACE, "%d/%s, LPW Submit success ... ..., goto Sleep\n", __LINE__, "rp215_backup_battery_handle");
      } else {
        mlog(MLOG_TRACE, "%d/%s, IOT_LPM_WAITING_NET_GPS waiting GPS ok \n", __LINE__, "rp215_backup_battery_handle");
      }
      break;
    }
    case IOT_LPM_SLEEP:
      o.watchdog(0);
      goto_sleep();
      break;
    default:
      break;
  }
}

int start(bool with_thread) {
  stop();
  State &st = s();
  st.sys_sleeping = 0;
  const int interval = ops().backup_interval() * 60;
  plat::console_printf("%s *** mBackupBattery_interval:%d \n", "init_lpm", interval);
  KS_Lpm_Init(on_wake);
  {
    std::lock_guard<std::mutex> g(st.run_mu);
    if (interval > 4) {
      st.m_disable_rtc = 0;
      if (KS_Posix_Timer_Enable(&st.timer, posix_timer_hander, nullptr, interval, 1) == 0)
        st.timer_armed = true;
      else
        mlog(MLOG_ERROR, "init_lpm wake timer error\n");  // only modem events wake the unit then
    } else {
      st.m_disable_rtc = 1;
    }
    if (with_thread) st.supervision.start([](const core::Stop &) { rp215_backup_battery_handle(nullptr); });
  }
  if (!Ks_wakelock_create(kLockName, kLockSize)) mlog(MLOG_ERROR, "init_lpm Create wake lock error!\n");
  return 1;
}

void stop() {
  State &st = s();
  st.supervision.stop();
  {
    std::lock_guard<std::mutex> g(st.run_mu);
    if (st.timer_armed) KS_Posix_Timer_Disable(st.timer);
    st.timer_armed = false;
  }
  ks::lpm_stop();
}

}  // namespace lpm

using lpm::s;

extern "C" {

IOT_API int init_lpm(void) { return lpm::start(true); }

IOT_API int get_lpm_status(void) { return s().m_lpm.load(); }

IOT_API void *rp215_backup_battery_handle(void *) {
  lpm::begin_supervision();
  // On the machine's worker the pause ends at a stop; a host's own thread
  // runs it forever.
  while (core::stoppable_sleep_ms(lpm::kCycleSeconds * 1000)) lpm::cycle();
  return nullptr;
}

IOT_API int goto_sleep(void) {
  lpm::ops().airplane_on();
  Ks_wakelock_unlock(lpm::kLockName, lpm::kLockSize);
  Ks_autosleep_enable();
  s().sys_sleeping = 1;
  if (lpm::ops().enable_check_nv() == 1) {
    disable_usb();
    s().usb_off = 1;
  }
  plat::console_write("goto sleep success\n");
  return 1;
}

IOT_API int disable_sleep(void) {
  if (s().sys_sleeping.load() == 0) return 0;
  lpm::ops().airplane_off();
  Ks_wakelock_lock(lpm::kLockName, lpm::kLockSize);
  s().sys_sleeping = 0;
  Ks_autosleep_disable();
  // Awake means reachable for service again.
  if (s().usb_off.exchange(0) == 1) enable_usb();
  return 1;
}

IOT_API int mcu_force_disable_sleeping(void) {
  std::lock_guard<std::mutex> g(s().machine_mu);
  s().m_lpm = IOT_LPM_BEGIN;
  lpm::wake_up();
  mlog(MLOG_TRACE, "%d/%s,mcu_force_disable_sleeping \n", __LINE__, "mcu_force_disable_sleeping");
  plat::console_write("mcu force disable sleeping\n");
  return 1;
}

IOT_API void ks_wakeup_hander(unsigned event) {
  static const char *const names[] = {nullptr, "KS_MDM_WAKEUP_NEW_SMS", "KS_MDM_VOICE_NEW_CALL",
                                      "KS_MDM_VOICE_CALL_END", "KS_MDM_MCU_GPIO_SUSPEND",
                                      "KS_MDM_MCU_GPIO_RESUME", "KS_MDM_RTC_ALARM"};
  if (event >= 1 && event <= 6)
    mlog(MLOG_TRACE, "read id is %d, event %s.\n", int(event), names[event]);
  else
    mlog(MLOG_TRACE, "read id is default.\n");
  plat::console_printf("Wakeup entry %u\n", event);
  if (event < E_KS_LPM_WAKEUP_MCU_GPIO_SUSPEND || event > E_KS_LPM_WAKEUP_RTC_ALARM) return;
  std::lock_guard<std::mutex> g(s().machine_mu);
  lpm::ops().watchdog(1);
  plat::console_printf("Wakeup success %u\n", event);
  int asleep = IOT_LPM_SLEEP;
  s().m_lpm.compare_exchange_strong(asleep, IOT_LPM_BEGIN);
  lpm::wake_up();
}

IOT_API void posix_timer_hander(union sigval) {
  mlog(MLOG_TRACE, "%d/%s entry.\n", __LINE__, "posix_timer_hander");
  std::lock_guard<std::mutex> g(s().machine_mu);
  if (s().m_lpm.load() == IOT_LPM_MAIN_POWER) {
    mlog(MLOG_TRACE, "%d/%s main battery online, don't report.\n", __LINE__, "posix_timer_hander");
    return;
  }
  int asleep = IOT_LPM_SLEEP;
  s().m_lpm.compare_exchange_strong(asleep, IOT_LPM_BEGIN);
  plat::console_write("Wakeup success timer\n");
  lpm::wake_up();
  lpm::ops().watchdog(1);
}

IOT_API int Ks_wakelock_create(const char *name, int size) {
  return lpm::write_lock_node(lpm::kWakeLock, name, size + 5, "%s 1000", false);
}
IOT_API int Ks_wakelock_lock(const char *name, int size) {
  return lpm::write_lock_node(lpm::kWakeLock, name, size, "%s", true);
}
IOT_API int Ks_wakelock_unlock(const char *name, int size) {
  return lpm::write_lock_node(lpm::kWakeUnlock, name, size, "%s", true);
}
IOT_API int Ks_autosleep_enable(void) { return lpm::write_autosleep("mem"); }
IOT_API int Ks_autosleep_disable(void) { return lpm::write_autosleep("off"); }

IOT_API int disable_usb(void) {
  plat::console_write("****** disable_usb ******\n");
  plat::write_file(lpm::kDusb, "0");
  plat::write_file(lpm::kUsbEnable, "0");
  return 1;
}

IOT_API int enable_usb(void) {
  plat::console_write("****** enable_usb ******\n");
  plat::write_file(lpm::kUsbEnable, "1");
  plat::write_file(lpm::kDusb, "1");
  return 1;
}

IOT_API int sysfs_check_exist(const char *path) {
  if (!path) return 0;
  return ::access(plat::path(path).c_str(), F_OK) == 0 ? 1 : 0;
}

}  // extern "C"
