// Arbitrary byte streams through the frame assemblers of the three ports and
// every assembled frame (and the raw input) through the vehicle link's router;
// BLE streams through the low-byte assembler into the BLE link's router. The
// BLE commands restart the unit and store settings: that happens in a private
// sandbox whose exit handler keeps the process alive.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/iot_config.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"

namespace {
void route(const uint8_t *p, int n) { dev_GD32_recv_handler(reinterpret_cast<const char *>(p), n); }
void route_ble(const uint8_t *p, int n) { dev_bluetooth_recv_handler(reinterpret_cast<const char *>(p), n); }
std::string g_root;
void remove_root() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  plat::set_console_sink([](std::string_view) {});
  char tmpl[] = "/tmp/iot-fuzz-ble-XXXXXX";
  if (const char *d = mkdtemp(tmpl)) {
    g_root = d;
    plat::set_root(g_root);
    atexit(remove_root);
  }
  plat::set_exit_handler([](int, const char *) {});  // a restart or power-off does not end the run
  plat::write_file("/iot/conf/iot.ini",
                   "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
                   "WorkingMode=1\n");
  init_iotconfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  // The raw input as one "frame" of any length, as a caller might hand it in.
  std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  route(copy.data(), int(copy.size()));
  route_ble(copy.data(), int(copy.size()));
  handle_battery(copy.data(), int(copy.size()));
  handle_bt_mac_info(copy.data(), int(copy.size()));

  struct Port {
    int cap;
    serial::LengthField lf;
  } ports[] = {{64, serial::LengthField::kTwoBytes},
               {256, serial::LengthField::kLowByteOnly},
               {2100, serial::LengthField::kTwoBytes}};
  for (const Port &p : ports) {
    std::vector<uint8_t> buf(size_t(p.cap));
    serial::FrameAssembler fa(buf.data(), p.cap, p.lf);
    for (size_t i = 0; i < size; ++i) {
      if (fa.feed(data[i]) != serial::FrameAssembler::Result::kFrame) continue;
      std::vector<uint8_t> f(fa.data(), fa.data() + fa.length());
      if (p.cap == 64) route(f.data(), int(f.size()));
      else if (p.cap == 256) route_ble(f.data(), int(f.size()));
      else (void)serial::view_frame(f.data(), int(f.size()), p.lf);
    }
  }
  return 0;
}
