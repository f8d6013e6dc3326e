#include "core/event_sink.h"

#include <atomic>

namespace events {
namespace {
// Before start-up hands over the cloud's sink there is no one to tell.
class Dropping final : public Sink {
 public:
  int event(int) override { return 0; }
  int ota_result(const char *, const uint8_t *, int) override { return 0; }
};
Dropping g_dropping;
std::atomic<Sink *> g_sink{nullptr};
}  // namespace

Sink &sink() {
  Sink *s = g_sink.load(std::memory_order_acquire);
  return s ? *s : g_dropping;
}
void install(Sink *s) { g_sink.store(s, std::memory_order_release); }

}  // namespace events
