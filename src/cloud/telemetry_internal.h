// Internals shared between the files of the telemetry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace telemetry {

// Little-endian field writer over a frame of known size.
class Frame {
 public:
  Frame(uint8_t *p, size_t n) : p_(p), n_(n) {}
  void u8(size_t at, uint8_t v) {
    if (at < n_) p_[at] = v;
  }
  void u16(size_t at, uint32_t v) {
    u8(at, uint8_t(v));
    u8(at + 1, uint8_t(v >> 8));
  }
  void u32(size_t at, uint32_t v) {
    u16(at, v & 0xFFFF);
    u16(at + 2, v >> 16);
  }
  void bytes(size_t at, const void *src, size_t len) {
    if (at <= n_ && len <= n_ - at) std::memcpy(p_ + at, src, len);
  }

 private:
  uint8_t *p_;
  size_t n_;
};

// The unit's IMEI into dst (32 bytes): false, with "IMEI get failed", when
// there is none, since a topic without it names no unit.
bool read_imei(char *dst);

// A cleared record reads 0xFF here; only 1 to 3 batteries exist.
int battery_count(uint8_t number);

}  // namespace telemetry
