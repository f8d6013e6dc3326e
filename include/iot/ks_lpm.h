/* Low-power API of the module's platform layer: wake-up events of the
 * power-management service, wake-capable timers and kernel autosleep.
 * Results: 0 success, -1 failure. */
#ifndef IOT_KS_LPM_H
#define IOT_KS_LPM_H

#include <signal.h>
#include <time.h>

#include "iot/iot_types.h"

IOT_EXTERN_C_BEGIN

typedef enum {
  E_KS_LPM_WAKEUP_EVENT_MIN = 0,
  E_KS_LPM_WAKEUP_NEW_SMS = 1,
  E_KS_LPM_WAKEUP_VOICE_NEW_CALL = 2,
  E_KS_LPM_WAKEUP_VOICE_CALL_END = 3,
  E_KS_LPM_WAKEUP_MCU_GPIO_SUSPEND = 4,
  E_KS_LPM_WAKEUP_MCU_GPIO_RESUME = 5,
  E_KS_LPM_WAKEUP_RTC_ALARM = 6,
  E_KS_LPM_WAKEUP_EVENT_MAX = 7
} e_ks_lpm_wakeup_type;

/* Called on the monitor thread with each wake-up event (1 to 6). */
typedef void (*KS_Lpm_Handler_T)(e_ks_lpm_wakeup_type event);
/* Called on a thread of the timer's own with the parameter given at enable. */
typedef void (*KS_Timer_Hander)(union sigval value);

/* Stores the handler and starts the thread reading "/tmp/wakemsgid_fifo". */
IOT_API int KS_Lpm_Init(KS_Lpm_Handler_T handler);
/* A timer that also wakes the module from suspend: first expiry after
 * `interval` seconds, repeated every `interval` when `peridic` is 1. */
IOT_API int KS_Posix_Timer_Enable(timer_t *timer_id, KS_Timer_Hander callback, void *cb_params, int interval,
                                  int peridic);
/* Deletes the timer; the result of the deletion. */
IOT_API int KS_Posix_Timer_Disable(timer_t timer_id);
/* Releases a USB wake lock a removed cable left behind, then writes "mem" to
 * "/sys/power/autosleep". */
IOT_API int KS_Autosleep_Enable(void);

IOT_EXTERN_C_END

#endif
