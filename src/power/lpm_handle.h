/* The low-power machine: on the backup battery the unit wakes once per
 * backup-battery interval (or on a modem wake event), waits for the cloud
 * session and a fix, and goes back to suspend. Started by the host through
 * init_lpm, never by the service's own start-up. */
#ifndef IOT_LPM_HANDLE_H
#define IOT_LPM_HANDLE_H

#include <signal.h>

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

enum {
  IOT_LPM_BEGIN = 0,
  IOT_LPM_WAITING_NET_GPS = 1,
  IOT_LPM_SLEEP = 2,
  IOT_LPM_MAIN_POWER = 3,
};

IOT_API int init_lpm(void);
IOT_API int get_lpm_status(void);
IOT_API int goto_sleep(void);
IOT_API int disable_sleep(void);
IOT_API int mcu_force_disable_sleeping(void);
IOT_API void ks_wakeup_hander(unsigned event);
IOT_API void posix_timer_hander(union sigval value);
IOT_API void *rp215_backup_battery_handle(void *arg);
/* 1 written, 0 failure (missing node, open or write failure, name too long). */
IOT_API int Ks_wakelock_create(const char *name, int size);
IOT_API int Ks_wakelock_lock(const char *name, int size);
IOT_API int Ks_wakelock_unlock(const char *name, int size);
IOT_API int Ks_autosleep_enable(void);
IOT_API int Ks_autosleep_disable(void);
IOT_API int disable_usb(void);
IOT_API int enable_usb(void);
/* 0 when the path does not exist, 1 otherwise. */
IOT_API int sysfs_check_exist(const char *path);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <ctime>

namespace lpm {

// What the machine asks of the rest of the unit and of the clocks; tests put
// in their own (backup battery, a fix, the session, a clock they step).
struct Ops {
  int (*main_battery_mode)(void);  // 1 on main power
  int (*factory_booting)(void);    // "checknv" as loaded
  int (*enable_check_nv)(void);    // "checknv" now
  int (*backup_interval)(void);    // "BackupBatteryInterval", minutes
  int (*gps_fix)(void);            // 1 with a fix
  int (*mqtt_up)(void);            // 1 with the cloud session up
  int (*lte_connect_ctl)(int flag);
  int (*airplane_on)(void);
  int (*airplane_off)(void);
  int (*gnss_power)(int on);
  int (*watchdog)(int on);
  time_t (*wall_now)(void);
  int64_t (*mono_ms)(void);
  void (*sleep_ms)(int64_t ms);
};
Ops real_ops();
const Ops &ops();
void set_ops_for_tests(const Ops *o);  // nullptr: the real ones

constexpr int kCycleSeconds = 5;
constexpr int kWaitLimitSeconds = 360;
// The wall clock is taken as set once it reads past this (29 April 2021).
constexpr time_t kClockSetAfter = 1619693336;
constexpr const char *kLockName = "LPM_LOCK_KEY";

// init_lpm without the supervision thread: tests step the machine themselves.
int start(bool with_thread);
// What the supervision thread does once before its first cycle.
void begin_supervision();
// One supervision cycle, without the pause in front of it.
void cycle();
// Stops the supervision thread, deletes the wake timer and ends the monitor.
void stop();
bool sleeping();
bool rtc_disabled();
bool timer_armed();

}  // namespace lpm
#endif

#endif
