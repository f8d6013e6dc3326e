// The stored settings the modules read, the service's monotonic clock and the
// unit's restart and power-off.

#include "config/iot_config.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "factory/iot_factory_test.h"
#include "platform/platform.h"

namespace {
class RealSettings final : public providers::Settings {
 public:
  int working_mode() override { return get_workingMode(); }
  int test_mode() override { return get_TestMode(); }
};
class RealClock final : public providers::Clock {
 public:
  int64_t mono_ms() override { return plat::mono_ms(); }
};
class RealSystem final : public providers::System {
 public:
  void restart() override { reboot_system_now(); }
  void poweroff() override { poweroff_system_now(); }
  int set_net_led() override { return ::set_net_led(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Settings, settings, RealSettings)
IOT_PROVIDER_SLOT(Clock, clock, RealClock)
IOT_PROVIDER_SLOT(System, unit_actions, RealSystem)
