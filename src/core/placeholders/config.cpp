// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_iotconfig(void) { return 0; }
IOT_PLACEHOLDER int get_lte_ftm_mode(void) { return 0; }
IOT_PLACEHOLDER int load_auth_data_from_file(void) { return 0; }
IOT_PLACEHOLDER int load_sn_info(void) { return 0; }
IOT_PLACEHOLDER int set_imei(const char *) { return 0; }
IOT_PLACEHOLDER unsigned get_sensor_level(void) { return 1; }
