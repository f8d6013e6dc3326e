// A time server's datagram against the request it answers. Input: one byte
// of hour offset, the request's 8-byte transmit time, then the datagram (any
// length). Whatever is taken must be a server's answer to this very request
// and a time the platform clock can hold, no earlier than the build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "cellular/lte_handle_internal.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) return 0;
  const int offset = int(int8_t(data[0]));
  uint8_t req[48] = {0x0B};
  memcpy(req + 40, data + 1, 8);
  std::vector<uint8_t> reply(data + 9, data + size);  // exact size: a read past it is caught
  const cellular::SntpVerdict v = cellular::sntp_check_reply(reply.data(), reply.size(), req, offset);
  if (reply.size() < 48) {
    if (v.kind != cellular::SntpVerdict::kShort) fail("a short datagram was judged");
    return 0;
  }
  if (v.kind == cellular::SntpVerdict::kShort) fail("a whole datagram read as short");
  if (v.kind == cellular::SntpVerdict::kRefused && (!v.why || !*v.why)) fail("refused without a reason");
  if (v.kind != cellular::SntpVerdict::kOk) return 0;
  const int mode = reply[0] & 7;
  if (mode != 4 && mode != 5) fail("taken from a sender that is no server");
  if ((reply[0] >> 6) == 3 || reply[1] == 0) fail("taken from an unsynchronised server");
  if (memcmp(reply.data() + 24, req + 40, 8) != 0) fail("taken although it answers another request");
  if (v.t < cellular::sntp_earliest_time()) fail("a time before the build");
  if (v.t > int64_t(std::numeric_limits<time_t>::max())) fail("a time the clock cannot hold");
  return 0;
}
