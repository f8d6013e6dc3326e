#include "core/event_sink.h"

#include "core/slot.h"

namespace events {
namespace {
// Before start-up hands over the cloud's sink there is no one to tell.
class Dropping final : public Sink {
 public:
  int event(int) override { return 0; }
  int ota_result(const char *, const uint8_t *, int) override { return 0; }
};
constinit core::Immortal<Dropping> g_dropping;
core::Slot<Sink> g_sink{g_dropping.value};
}  // namespace

Sink &sink() { return g_sink.get(); }
void install(Sink *s) { g_sink.install(s); }

}  // namespace events
