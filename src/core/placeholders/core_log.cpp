// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/iot_log.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER void mLogInit(int, int) {}
IOT_PLACEHOLDER void iot_log_init(int, int) {}
IOT_PLACEHOLDER int mlog(unsigned, const char *, ...) { return 0; }
IOT_PLACEHOLDER int keste_log(unsigned, const char *, ...) { return 0; }
IOT_PLACEHOLDER int mlogHex(unsigned, const uint8 *, int) { return 0; }
IOT_PLACEHOLDER int keste_logHex(unsigned, const uint8 *, int) { return 0; }
IOT_PLACEHOLDER int dmsg(const char *, ...) { return 0; }
IOT_PLACEHOLDER int display_msg(const char *, ...) { return 0; }
IOT_PLACEHOLDER void dhex(const char *, const uint8 *, int) {}
IOT_PLACEHOLDER void display_hex(const char *, const uint8 *, int) {}
IOT_PLACEHOLDER int clean_dir_log(void) { return 0; }
IOT_PLACEHOLDER int check_disk_statfs(void) { return 0; }
