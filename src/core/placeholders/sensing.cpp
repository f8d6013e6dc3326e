// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

namespace {
int g_level = 3;  // the motion-sensor layer keeps the SDK's sensitivity level
int g_locked = 1;
}
IOT_PLACEHOLDER int init_lte_gpio(void) { return 0; }
IOT_PLACEHOLDER int init_lna_gpio(void) { return 0; }
IOT_PLACEHOLDER int init_can_gpio(void) { return 0; }
IOT_PLACEHOLDER int sensor_mdm_init(void) { return 0; }
IOT_PLACEHOLDER int get_mdm_measure_gsensor_info(gsensor_info_t *out) {
  if (out) *out = gsensor_info_t{0, 0, 0, 0};
  return 0;
}
IOT_PLACEHOLDER int get_mdm_gyroscope_info(gyroscope_info_t *) { return 0; }
IOT_PLACEHOLDER int set_mdm_measure_gsensor_para_cmd(int level) {
  g_level = level;
  return 1;
}
IOT_PLACEHOLDER int get_mdm_measure_gsensor_para(int *out) {
  if (out) *out = g_level;
  return 1;
}
IOT_PLACEHOLDER int iot_set_mcu_locked_mdm(int flag) {
  g_locked = flag ? 1 : 0;
  return 1;
}
// Motion detector: no movement and no alarm until it exists.
IOT_PLACEHOLDER int get_ebike_move_status(void) { return 0; }
IOT_PLACEHOLDER void set_ebike_move_status(int) {}
IOT_PLACEHOLDER void get_alarm_info_t(uint8 *out) {
  if (out) *out = 0;
}
IOT_PLACEHOLDER void clear_alarm_info_t(void) {}
