// Pause while the bootloader restarts between two images of a package.
#include "platform/platform.h"
#include "update/dfu/dfu.h"

extern "C" IOT_API void delay_connect(void) { plat::sleep_ms(5000); }  // scaled in tests
