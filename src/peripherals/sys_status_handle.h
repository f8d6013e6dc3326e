/* MCU watchdog (caret frames to the BLE MCU), the once-a-second ageing of
 * vehicle and battery data, and the orderly power-off after main-battery loss. */
#ifndef SYS_STATUS_HANDLE_H
#define SYS_STATUS_HANDLE_H

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

IOT_API int get_ping_status(void);
IOT_API int ping_set_timeout(void);
IOT_API int ping_enable(void);
IOT_API int ping_timer(void);
IOT_API int ping_disable(void);
IOT_API int mcu_ping_init(void);
IOT_API int iot_ctl_mcu_watchdog(int on);
IOT_API int rp215_timer(void);
IOT_API int iot_check_main_battery_mode(void);
IOT_API int check_sys_status(void);
IOT_API int check_lowPower(void);
IOT_API void *lowPower_handle_loop(void *arg);
IOT_API int notify_ble_ready_to_sleep(void);
IOT_API int ping_ble_status(void);
IOT_API int get_lowPower_status(void);
IOT_API int set_lowPower_status(int v);

IOT_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
namespace sys_status {
uint8_t main_battery_count();  // consecutive checks without the main battery
void reset_for_tests();  // a fresh state instance
}  // namespace sys_status
#endif

#endif
