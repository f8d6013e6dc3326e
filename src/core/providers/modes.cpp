// The modes the unit runs in: a firmware update, the factory tester, start-up done.

#include "core/providers.h"
#include "peripherals/mcu_bt_handle.h"
#include "positioning/gps_handle.h"
#include "update/tarlo_update.h"

namespace {
class RealModes final : public providers::Modes {
 public:
  int ota() override { return get_ota_mode(); }
  int factory() override { return get_factory_mode(); }
  int app_ready() override { return get_app_init_success(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Modes, modes, RealModes)
