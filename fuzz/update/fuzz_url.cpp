// Download addresses of any content.
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "update/tarlo_update.h"

// Runs the text through both URL parsers, stopping at its first NUL. An accepted address must
// leave room for terminators in 64-byte host and 128-byte path buffers, with a nonzero port.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    plat::set_console_sink([](std::string_view) {});
    return true;
  }();
  (void)once;
  std::string url(reinterpret_cast<const char *>(data), size);
  ota::Url u;
  if (ota::parse_url(url.c_str(), u)) {
    if (strlen(u.host) > 63 || strlen(u.path) > 127 || u.path[0] != '/' || u.port == 0) __builtin_trap();
  }
  char host[64], path[128];
  uint16_t port = 0;
  get_url_info(url.c_str(), host, &port, path);
  return 0;
}
