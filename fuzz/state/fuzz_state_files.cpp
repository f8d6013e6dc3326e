// The small state files the unit reads back at start (the library record,
// the authentication data, the USB mode, the test-mode flag, the tag files)
// with any contents, any length, or missing. Each reader stays inside the
// buffer it is given; the record reads as one of the two library files or as
// none; the authentication data comes back as its first bytes, at most the
// buffer's size.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const char *const kFiles[] = {"/iot/conf/libiot.ini", "/iot/conf/auth.bin", "/etc/mode.cfg",
                              "/media/ram/iotdebug.ini", "/iot/conf/foc.tag", "/iot/conf/led.tag",
                              "/iot/conf/btnled.tag"};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &root = fuzzsupport::make_sandbox("iot-fuzz-state");
  plat::set_console_sink([](std::string_view) {});
  for (const char *d : {"/iot", "/iot/conf", "/etc", "/media", "/media/ram"}) mkdir((root + d).c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string contents[std::size(kFiles)];
  bool present[std::size(kFiles)] = {};
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string real = plat::path(kFiles[i]);
    present[i] = fdp.ConsumeBool();
    if (!present[i]) {
      unlink(real.c_str());
      continue;
    }
    contents[i] = fdp.ConsumeRandomLengthString(300);
    if (!plat::write_file(kFiles[i], contents[i])) fail("sandbox not writable");
  }

  for (int k = 0; k < 2; ++k) {
    std::vector<char> out(64, 'Z');  // the size the readers are documented to need
    int r = k == 0 ? get_so_libiot(out.data()) : get_so_filename(out.data());
    if (r == 1 && strcmp(out.data(), "/iot/lib/libIotSvr.so") != 0 && strcmp(out.data(), "/iot/lib/libIotSvrEx.so") != 0)
      fail("the record read as another file");
    if (r != 1 && r != 0) fail("record reader's result");
    if (r == 1 && !present[0]) fail("a record read from a missing file");
  }

  const int len = fdp.ConsumeIntegralInRange<int>(1, 200);
  std::vector<unsigned char> auth(static_cast<size_t>(len));  // exact size: a write past it is caught
  int n = load_auth_data(auth.data(), len);
  if (n < 0 || n > len) fail("authentication data longer than its buffer");
  if (!present[1] && n != 0) fail("authentication data from a missing file");
  if (present[1] && (size_t(n) != std::min(contents[1].size(), size_t(len)) ||
                     memcmp(auth.data(), contents[1].data(), size_t(n)) != 0))
    fail("authentication data is not the file's first bytes");
  load_auth_data_from_file();

  // Numbers of any text: a missing or empty file is 0.
  const int numbers[] = {get_usb_debug(), get_lte_ftm_mode(), get_modem_ftm_mode(), get_foc_status(),
                         get_led_status(), get_bottom_led_status()};
  const size_t file_of[] = {2, 3, 3, 4, 5, 6};
  for (size_t i = 0; i < std::size(numbers); ++i)
    if ((!present[file_of[i]] || contents[file_of[i]].empty()) && numbers[i] != 0) fail("a number from no text");
  return 0;
}
