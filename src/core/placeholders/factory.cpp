// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_factory_usart(void) { return 0; }
IOT_PLACEHOLDER void dev_ECU_recv_handler(const char *, int) {}
IOT_PLACEHOLDER int opencpu_ECU_recv_register(serial_recv_cb) { return 0; }
// Network LED: nothing written until the factory link exists.
IOT_PLACEHOLDER int set_net_led(void) { return 0; }
