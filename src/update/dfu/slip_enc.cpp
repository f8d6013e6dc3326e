// SLIP framing (RFC 1055): END 0xC0, ESC 0xDB, ESC_END 0xDC, ESC_ESC 0xDD.
#include "update/dfu/dfu.h"

namespace {
constexpr uint8_t kEnd = 0xC0, kEsc = 0xDB, kEscEnd = 0xDC, kEscEsc = 0xDD;
}

extern "C" {

// No leading END: the bootloader takes the first byte as the frame's start.
IOT_API int encode_slip(uint8_t *dst, uint32_t dst_cap, uint32_t *dst_len, const uint8_t *src, uint32_t src_len) {
  if (!dst || !dst_len || (!src && src_len)) return 1;
  uint32_t n = 0;
  for (uint32_t i = 0; i < src_len; ++i) {
    uint8_t b = src[i];
    bool esc = b == kEnd || b == kEsc;
    if (n + (esc ? 2u : 1u) > dst_cap) return 1;
    if (esc) {
      dst[n++] = kEsc;
      dst[n++] = b == kEnd ? kEscEnd : kEscEsc;
    } else {
      dst[n++] = b;
    }
  }
  if (n + 1 > dst_cap) return 1;
  dst[n++] = kEnd;
  *dst_len = n;
  return 0;
}

// A lone 0xDC or 0xDD is data; ESC ESC, or ESC before END, breaks the frame.
IOT_API int decode_slip(uint8_t *dst, uint32_t dst_cap, uint32_t *dst_len, const uint8_t *src, uint32_t src_len) {
  if (!dst_len || (!src && src_len) || (!dst && dst_cap)) return -1;
  uint32_t n = 0;
  bool esc = false;
  for (uint32_t i = 0; i < src_len; ++i) {
    uint8_t b = src[i];
    if (b == kEnd) {
      if (esc) return -1;
      *dst_len = n;
      return 0;
    }
    uint8_t out = b;
    if (esc) {
      esc = false;
      if (b == kEscEnd) out = kEnd;
      else if (b == kEscEsc) out = kEsc;
      else if (b == kEsc) return -1;
    } else if (b == kEsc) {
      esc = true;
      continue;
    }
    if (n < dst_cap) dst[n] = out;
    ++n;
  }
  *dst_len = n;
  return 1;
}

}  // extern "C"

namespace dfu {

SlipReceiver::State SlipReceiver::commit(size_t n, uint8_t *out, uint32_t cap, uint32_t *out_len) {
  len_ += n < room() ? n : room();
  int r = decode_slip(out, cap, out_len, buf_, uint32_t(len_));
  if (r == 0) return State::kFrame;
  return len_ >= DFU_SLIP_MAX ? State::kOverflow : State::kMore;
}

}  // namespace dfu
