// What telemetry reads through the providers, in the shapes the reports use.
#include <cstddef>
#include <cstring>

#include "cloud/telemetry.h"
#include "core/providers.h"
#include "positioning/gps_handle.h"

namespace telemetry {

// position_from_record copies sizeof g bytes from a raw record, so a change of the struct's size
// has to stop the build.
static_assert(sizeof(gps_info_t) == kGpsRecordSize);

void position_from_record(const unsigned char *rec, Position *out) {
  gps_info_t g;
  // Copied into a local struct, so rec needs no alignment, but it must hold 80 bytes.
  std::memcpy(&g, rec, sizeof g);
  out->snr_sum = g.snr_sum;
  out->altitude = g.altitude;
  out->longitude = g.longitude;
  out->latitude = g.latitude;
}

int gps_position(Position *out) {
  gps_info_t g;
  std::memset(&g, 0xFF, sizeof g);
  if (providers::position().record(&g) != 1) return 0;
  position_from_record(reinterpret_cast<const unsigned char *>(&g), out);
  return 1;
}

mc_info_t mc_info() {
  mc_info_t m{};
  providers::vehicle().mc_info(&m);
  return m;
}

battery_info_t battery_info() {
  battery_info_t b{};
  providers::vehicle().battery_info(&b);
  return b;
}

}  // namespace telemetry
