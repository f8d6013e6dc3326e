// The cloud session's state, as the MQTT client keeps it.

#include "cloud/mqtt_handle.h"
#include "core/providers.h"

namespace {
class RealSession final : public providers::Session {
 public:
  int connected() override { return get_mqqt_connected(); }
  int subscribed() override { return get_mqtt_subscribel(); }
  void end() override { free_mqtt(); }
};
}  // namespace

IOT_PROVIDER_SLOT(Session, session, RealSession)
