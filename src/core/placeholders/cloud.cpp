// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_rq215x(void) { return 0; }
// Telemetry replies: no reply until they exist.
IOT_PLACEHOLDER int post_iot_extra_message(const char *, const uint8 *, int) { return 0; }
IOT_PLACEHOLDER int iot_battery_task_handle(const char *, const uint8 *, int) { return 0; }
// Event reports: nothing is published until telemetry exists.
IOT_PLACEHOLDER int post_iot_event_trigger_message(int) { return 0; }
