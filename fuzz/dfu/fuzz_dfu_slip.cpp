// The SLIP reply assembler on arbitrary byte streams cut into reads of any
// size: the first byte picks the read sizes. Bounded copies only; a frame's
// decoded length never exceeds the bytes taken in, and encode/decode round-trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "update/dfu/dfu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  unsigned seed = data[0];
  ++data;
  --size;
  dfu::SlipReceiver rx;
  uint8_t out[DFU_REPLY_MAX];
  size_t pos = 0, taken = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    size_t want = 1 + (seed >> 16) % 64;
    if (want > rx.room()) want = rx.room();
    if (want > size - pos) want = size - pos;
    memcpy(rx.tail(), data + pos, want);
    pos += want;
    taken += want;
    uint32_t len = 0;
    auto st = rx.commit(want, out, sizeof out, &len);
    if (st == dfu::SlipReceiver::State::kFrame) {
      if (len > taken) std::abort();
      rx.reset();
      taken = 0;
    } else if (st == dfu::SlipReceiver::State::kOverflow) {
      if (taken != DFU_SLIP_MAX) std::abort();
      rx.reset();
      taken = 0;
    }
  }
  // Round trip of the input's head as a request.
  uint32_t n = size > DFU_REQUEST_MAX ? DFU_REQUEST_MAX : uint32_t(size);
  uint8_t wire[DFU_SLIP_MAX], back[DFU_REQUEST_MAX];
  uint32_t wn = 0, bn = 0;
  if (encode_slip(wire, sizeof wire, &wn, data, n) != 0) std::abort();
  if (decode_slip(back, sizeof back, &bn, wire, wn) != 0 || bn != n || memcmp(back, data, n) != 0) std::abort();
  return 0;
}
