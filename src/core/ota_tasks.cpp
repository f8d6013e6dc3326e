// OTA requests from the cloud, handed to the update's task dispatch.
#include <atomic>

#include "core/event_sink.h"
#include "update/tarlo_update.h"

namespace events {
namespace {
class UpdateTasks final : public OtaTasks {
 public:
  int run(const char *id, const uint8_t *request, int len) override { return iot_ota_task_handle(id, request, len); }
  void reset() override { set_ota_mode(0); }
};
UpdateTasks g_update;
std::atomic<OtaTasks *> g_tasks{nullptr};
}  // namespace

OtaTasks &ota_tasks() {
  OtaTasks *t = g_tasks.load(std::memory_order_acquire);
  return t ? *t : g_update;
}
void install(OtaTasks *t) { g_tasks.store(t, std::memory_order_release); }

}  // namespace events
