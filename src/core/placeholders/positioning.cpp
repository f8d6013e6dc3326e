// Weak stand-ins so start-up links and runs before this subsystem exists.
// The subsystem's real definitions replace them; delete each one as it lands.
#include "core/startup_deps.h"

#define IOT_PLACEHOLDER extern "C" __attribute__((weak, visibility("default")))

IOT_PLACEHOLDER int init_gps(void) { return 0; }
IOT_PLACEHOLDER int gps_module_ctl(int) { return 0; }
#include <atomic>
namespace {
std::atomic<int> g_factory_mode{0};  // factory link sets it, supervision reads it
}
IOT_PLACEHOLDER int get_factory_mode(void) { return g_factory_mode.load(); }
IOT_PLACEHOLDER void set_factory_mode(int mode) { g_factory_mode.store(mode); }
// No satellites listed until the GNSS parts exist.
IOT_PLACEHOLDER int iot_get_gps_snr_num(int) { return 0; }
// No position until the GNSS parts exist.
struct gps_info_t;
IOT_PLACEHOLDER int iot_get_gps_info(struct gps_info_t *) { return 0; }
