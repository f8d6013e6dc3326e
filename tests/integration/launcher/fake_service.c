/* A stand-in for the service library: on entry it calls what the service's
 * SDK notifications and BLE link call in the launcher, then returns. */
#include <stddef.h>

#include "iot/iotsdk.h"

void iotsvr_moving_lock_hook(int v) __attribute__((weak));
void iotsvr_moving_unlock_hook(int v) __attribute__((weak));

static iot_cb_t g_cb;

int iot_platform_set_root(const char *root) { return root ? 0 : -1; }

int init_cb(iot_cb_t *cb) {
  if (cb) g_cb = *cb;
  return 1;
}

void call_iotmain(const char *path) {
  (void)path;
  if (g_cb.bt_msg) g_cb.bt_msg("\x01\x02" "AT", 4);
  if (g_cb.event_msg) {
    g_cb.event_msg("gsensor", "motion");
    g_cb.event_msg("odd\"source", "back\\slash\n");
  }
  if (iotsvr_moving_lock_hook) iotsvr_moving_lock_hook(1);
  if (iotsvr_moving_unlock_hook) iotsvr_moving_unlock_hook(1);
}
