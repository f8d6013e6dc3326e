// Server answers of any content, cut into receives of any size: the body
// handed on never exceeds the stated length, and a finished answer gave exactly it.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "update/tarlo_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int64_t limit = int64_t(data[0]) << 12;  // 0 .. 1 MiB
  const uint8_t cut = data[1] | 1;
  data += 2;
  size -= 2;
  int64_t got = 0;
  ota::HttpAnswer a(limit, [](void *ctx, const uint8_t *, size_t n) {
    *static_cast<int64_t *>(ctx) += int64_t(n);
    return true;
  }, &got);
  size_t off = 0;
  int i = 0;
  while (off < size && a.state() != ota::HttpAnswer::State::kFailed && a.state() != ota::HttpAnswer::State::kDone) {
    size_t n = std::min<size_t>(size - off, 1 + (size_t(cut) * size_t(++i)) % 97);
    a.feed(data + off, n);
    off += n;
  }
  if (a.length() >= 0 && got > a.length()) __builtin_trap();
  if (a.state() == ota::HttpAnswer::State::kDone && (got != a.length() || a.length() > limit)) __builtin_trap();
  return 0;
}
