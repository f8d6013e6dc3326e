// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

// Serial self-update: no update runs until it exists.
IOT_PLACEHOLDER int handle_opencpu_upgrade_task(int, const uint8_t *, int) { return 0; }
// System-backup check: nothing is checked until self-update exists.
IOT_PLACEHOLDER void *rp215_recovery_handle_loop(void *) { return nullptr; }
