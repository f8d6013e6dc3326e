// The GNSS position as the positioning module keeps it.

#include "core/providers.h"
#include "positioning/gps_handle.h"

namespace {
class RealPosition final : public providers::Position {
 public:
  int record(gps_info_t *out) override { return iot_get_gps_info(out); }
  int snr_count(int threshold) override { return iot_get_gps_snr_num(threshold); }
};
}  // namespace

IOT_PROVIDER_SLOT(Position, position, RealPosition)
