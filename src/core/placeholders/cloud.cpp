// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_tarlo_handle(void) { return 0; }
IOT_PLACEHOLDER void dev_yun_recv_handler(const char *, const char *, int) {}
IOT_PLACEHOLDER int init_mqtt(void) { return 0; }
IOT_PLACEHOLDER int check_mqqt_connected(void) { return -1; }
IOT_PLACEHOLDER int opencpu_mqtt_connect(struct mqtt_conf *) { return 0; }
IOT_PLACEHOLDER int opencpu_mqtt_pub(char *, int) { return 0; }
IOT_PLACEHOLDER int opencpu_mqtt_post(char *, char *, int) { return 0; }
IOT_PLACEHOLDER int opencpu_mqtt_recv_register(mqtt_recv_cb) { return 0; }
IOT_PLACEHOLDER int init_rq215x(void) { return 0; }
