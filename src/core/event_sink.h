// Where the events a module raises leave it: the telemetry events (fall,
// movement while locked, main battery lost, power-off notices) and the result
// of an OTA task. The cloud publishes them; start-up installs the cloud's sink,
// so no module below the cloud names the cloud's functions or headers.
#pragma once

#include <cstdint>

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
};

// The sink in force: the installed one, else one that drops everything (0).
Sink &sink();
void install(Sink *s);  // nullptr: back to dropping

}  // namespace events
