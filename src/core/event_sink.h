// Where the events a module raises leave it: the telemetry events (fall,
// movement while locked, main battery lost, power-off notices) and the result
// of an OTA task. The cloud publishes them; start-up installs the cloud's sink,
// so no module below the cloud names the cloud's functions or headers.
#pragma once

#include <cstdint>
#include <functional>

namespace events {

// The event codes of the event report.
constexpr int kFall = 1;
constexpr int kMovedLocked = 2;
constexpr int kMainBatteryLost = 3;  // also the notice before a power-off

class Sink {
 public:
  virtual ~Sink() = default;
  // One event report (a code above); the publish result.
  virtual int event(int code) = 0;
  // The OTA response `body` (n bytes) to the request `id`; the publish result.
  virtual int ota_result(const char *id, const uint8_t *body, int n) = 0;
  // The same, then `then` once the response is out (the cloud waits for the
  // broker's acknowledgement): a restart right after must not lose it.
  virtual int ota_result_then(const char *id, const uint8_t *body, int n, const std::function<void()> &then) {
    int r = ota_result(id, body, n);
    if (then) then();
    return r;
  }
};

// The sink in force: the installed one, else one that drops everything (0).
Sink &sink();
void install(Sink *s);  // nullptr: back to dropping

// The other way: an OTA request the cloud received goes down to the update
// through this, so neither module calls the other.
class OtaTasks {
 public:
  virtual ~OtaTasks() = default;
  virtual int run(const char *id, const uint8_t *request, int len) = 0;  // 1 when handled
  virtual void reset() = 0;  // no OTA mode left over when a cloud session starts
};
OtaTasks &ota_tasks();  // the installed one, else the update's
void install(OtaTasks *t);

}  // namespace events
