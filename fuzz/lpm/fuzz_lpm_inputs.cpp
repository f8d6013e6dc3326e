// What the low-power side reads from outside: a message of the wake-up pipe
// (the power-management service's event id as text), the kernel's wakeup
// sources table and the USB supply's online flag, each with any contents or
// missing, then autosleep asked for. The event is one of the six or none;
// autosleep answers 0 or -1, and 0 only with "mem" written to its node.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "iot/ks_lpm.h"
#include "ks_common_api/lpm/ks_lpm_internal.h"
#include "platform/platform.h"
#include "../fuzz_sandbox.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

const char *const kSources = "/sys/kernel/debug/wakeup_sources";
const char *const kOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
const char *const kAutosleep = "/sys/power/autosleep";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &root = fuzzsupport::make_sandbox("iot-fuzz-lpm");
  plat::set_console_sink([](std::string_view) {});
  for (const char *d : {"/sys", "/sys/kernel", "/sys/kernel/debug", "/sys/devices", "/sys/devices/78d9000.usb",
                        "/sys/devices/78d9000.usb/power_supply", "/sys/devices/78d9000.usb/power_supply/usb",
                        "/sys/devices/virtual", "/sys/devices/virtual/android_usb",
                        "/sys/devices/virtual/android_usb/android0", "/sys/power"})
    mkdir((root + d).c_str(), 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::string msg = fdp.ConsumeBytesAsString(fdp.ConsumeIntegralInRange<size_t>(0, 4));
  int id = ks::lpm_wake_id(msg.data(), msg.size());
  if (id < 0 || id > E_KS_LPM_WAKEUP_RTC_ALARM) fail("wake-up event out of range");

  for (const char *f : {kSources, kOnline}) {
    if (fdp.ConsumeBool()) {
      plat::write_file(f, fdp.ConsumeRandomLengthString(2000));
    } else {
      unlink(plat::path(f).c_str());
    }
  }
  const bool node = fdp.ConsumeBool();
  if (node) {
    plat::write_file(kAutosleep, "");
  } else {
    unlink(plat::path(kAutosleep).c_str());
  }
  int rc = KS_Autosleep_Enable();
  if (rc != 0 && rc != -1) fail("autosleep's result");
  if (rc == 0) {
    std::ifstream in(plat::path(kAutosleep));
    std::string v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!node || v != "mem") fail("autosleep answered 0 without writing mem");
  }
  return 0;
}
