// HEX files of any content through the byte and word loaders.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "update/tarlo_update.h"
#include "../fuzz_sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    fuzzsupport::make_sandbox("iot-fuzz-hex");  // in memory: a file is written per run
    plat::set_time_scale(1e6);  // the loaders' 1 s pause is no part of the work
    plat::set_console_sink([](std::string_view) {});
    return true;
  }();
  (void)once;
  static const char *files[] = {"/iot/conf/GD32.hex", "/iot/conf/C20.hex", "/iot/conf/DC35_CAN.hex",
                                "/iot/conf/CW40.hex"};
  static int (*loaders[])(void) = {OnOpenGd32FirmwareButtonClick, OnOpenControllerFirmwareButtonClick,
                                   OnOpenDisplayFirmwareButtonClick, OnOpenCW40FirmwareButtonClick};
  const int which = size ? data[0] & 3 : 0;
  FILE *f = fopen(plat::path(files[which]).c_str(), "wb");
  if (!f) return 0;
  if (size > 1) fwrite(data + 1, 1, size - 1, f);
  fclose(f);
  loaders[which]();
  return 0;
}
