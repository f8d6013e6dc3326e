/* What the cloud session calls in other subsystems whose headers do not
 * declare it. */
#ifndef CLOUD_DEPS_H
#define CLOUD_DEPS_H

#include "iot/iot_types.h"
#include "cellular/lte_handle.h"     /* IMEI, data call, radio, boot-code flags */
#include "peripherals/tarlo_ecu.h"  /* vehicle control: get_ctrl_*_info */

IOT_EXTERN_C_BEGIN

/* telemetry replies and OTA dispatch */
int post_iot_extra_message(const char *id, const uint8 *request, int len);
int iot_battery_task_handle(const char *id, const uint8 *request, int len);

IOT_EXTERN_C_END

#ifdef __cplusplus
namespace cloud {
// The calls above as the cloud session makes them: the real functions, or a
// test's stand-ins (tests link the whole product and replace only these).
struct ExternalOps {
  int (*get_lte_data_status)(void);
  int (*release_lte)(void);
  int (*network_set_airplane_on)(void);
  int (*network_set_airplane_off)(void);
  int (*set_dial_mqtt_success)(void);
  int (*set_sysboot_code)(int);
  int (*get_ctrl_ecu_info)(const uint8 *, uint16 *);
  int (*get_ctrl_lock_info)(const uint8 *, uint16 *);
  int (*get_ctrl_light_info)(const uint8 *, uint16 *);
};
const ExternalOps &ext();
ExternalOps real_external_ops();
void set_external_ops_for_tests(const ExternalOps *ops);  // nullptr: the real ones
}  // namespace cloud
#endif

#endif
