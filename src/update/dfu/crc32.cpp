// IEEE 802.3 CRC-32 (reflected 0xEDB88320), continued from a previous value.
#include "update/dfu/dfu.h"

namespace {
struct Table {
  uint32_t v[256];
  Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      v[i] = c;
    }
  }
};
const Table kTable;
}  // namespace

extern "C" IOT_API uint32_t crc32_compute(const uint8_t *data, uint32_t size, const uint32_t *p_crc) {
  uint32_t crc = p_crc ? ~*p_crc : 0xFFFFFFFFu;
  for (uint32_t i = 0; i < size; ++i) crc = kTable.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
