// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_lte_common(void) { return 0; }
IOT_PLACEHOLDER int init_lte(void) { return 0; }
IOT_PLACEHOLDER int load_csq(void) { return 0; }
IOT_PLACEHOLDER int check_lte_network(void) { return 0; }
IOT_PLACEHOLDER int load_sntp(void) { return 0; }
IOT_PLACEHOLDER int check_default_nv(void) { return 0; }
IOT_PLACEHOLDER int exec_at(const char *, char *, int) { return 0; }
// Used by the MQTT session: no IMEI, no data call until the cellular parts exist.
IOT_PLACEHOLDER int get_imei(char *dst) {
  if (dst) dst[0] = '\0';
  return 0;
}
IOT_PLACEHOLDER int get_lte_data_status(void) { return 0; }
IOT_PLACEHOLDER int release_lte(void) { return 0; }
IOT_PLACEHOLDER int network_set_airplane_on(void) { return -1; }
IOT_PLACEHOLDER int network_set_airplane_off(void) { return -1; }
IOT_PLACEHOLDER int set_dial_mqtt_success(void) { return 0; }
IOT_PLACEHOLDER int set_sysboot_code(int) { return 0; }
