// OTA requests from the cloud, handed to the update's task dispatch.
#include "core/event_sink.h"
#include "core/slot.h"
#include "update/tarlo_update.h"

namespace events {
namespace {
class UpdateTasks final : public OtaTasks {
 public:
  int run(const char *id, const uint8_t *request, int len) override { return iot_ota_task_handle(id, request, len); }
  void reset() override { set_ota_mode(0); }
};
constinit core::Immortal<UpdateTasks> g_update;
core::Slot<OtaTasks> g_tasks{g_update.value};
}  // namespace

OtaTasks &ota_tasks() { return g_tasks.get(); }
void install(OtaTasks *t) { g_tasks.install(t); }

}  // namespace events
