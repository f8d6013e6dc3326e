// Manifest matching on arbitrary texts: never reads past the tokens or the
// text; an accepted manifest has one or two images with their file names.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "update/dfu/dfu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    plat::set_console_sink(plat::Stream::kErr, [](std::string_view) {});
    return true;
  }();
  (void)quiet;
  // A copy of exactly size bytes: the matcher must not need a terminator.
  std::string text(reinterpret_cast<const char *>(data), size);
  dfu::Manifest m;
  if (dfu::parse_manifest(text.data(), text.size(), m) == 0) {
    if (m.count < 1 || m.count > 2 || m.count != m.announced) std::abort();
    int order[4];
    dfu::send_order(m, order);
    int n = 0;
    while (order[n] >= 0) {
      if (order[n] >= m.count || m.image[order[n]].kind == dfu::kNone) std::abort();
      ++n;
    }
    if (n < 1 || n > m.count) std::abort();
  }
  return 0;
}
