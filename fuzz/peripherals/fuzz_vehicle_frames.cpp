// Arbitrary byte streams through the frame assemblers of the three ports and
// every assembled frame (and the raw input) through the vehicle link's router;
// the factory port's frames through its dispatch table (LED files in a sandbox);
// BLE streams through the low-byte assembler into the BLE link's router. The
// BLE commands restart the unit and store settings: that happens in the private
// sandbox, whose exit handler keeps the process alive.
#include <cstddef>
#include <cstdlib>
#include <string>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "factory/iot_factory_test.h"

#include "config/iot_config.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"
#include "support/provider_fakes.h"
#include "update/tarlo_update.h"
#include "../fuzz_sandbox.h"

namespace {
void route(const uint8_t *p, int n) { dev_GD32_recv_handler(reinterpret_cast<const char *>(p), n); }

// What the factory handlers read: a position and sensor values taken from the
// input (any bit pattern, NaN and infinities included), identities of fixed size.
double g_pos[2];
float g_sensor[3];
int f_one(void) { return 1; }
int f_gps(struct gps_info_t *rec) {
  auto *p = reinterpret_cast<uint8_t *>(rec);
  memcpy(p + factory::kGpsLongitudeOffset, &g_pos[0], 8);
  memcpy(p + factory::kGpsLatitudeOffset, &g_pos[1], 8);
  return 1;
}
int f_snr(int threshold) { return threshold; }
uint8 *f_csq(uint8 *out) {
  *out = 17;
  return out;
}
int f_cell(int *, int *, int *cell, int *lac, int *rsrp) {
  *cell = 1;
  *lac = 2;
  *rsrp = -3;
  return 1;
}
int f_text(char *dst) {
  memcpy(dst, "1234567890123456789", 19);
  return 19;
}
int f_modem_info(char *out) {
  memset(out, 'S', 32);
  memset(out + 32, 1, 3);
  return 0;
}
int f_gsensor(gsensor_info_t *g) {
  *g = gsensor_info_t{g_sensor[0], g_sensor[1], g_sensor[2], 0};
  return 1;
}
int f_gyro(gyroscope_info_t *g) {
  *g = gyroscope_info_t{g_sensor[2], g_sensor[0], g_sensor[1]};
  return 1;
}

// The unit's readings, from the fuzz input.
struct Unit : providers::Identity, providers::Cell, providers::Position, providers::Imu, providers::Modes {
  int imei(char *d) override { return f_text(d); }
  int iccid(char *d) override { return f_text(d); }
  int modem_info(char *d) override { return f_modem_info(d); }
  int cellinfo(int *a, int *b, int *c, int *d, int *e) override { return f_cell(a, b, c, d, e); }
  uint8_t csq() override {
    uint8 v = 0;
    f_csq(&v);
    return v;
  }
  int online() override { return 0; }
  int record(gps_info_t *out) override { return f_gps(out); }
  int snr_count(int threshold) override { return f_snr(threshold); }
  int gsensor(gsensor_info_t *out) override { return f_gsensor(out); }
  int gyroscope(gyroscope_info_t *out) override { return f_gyro(out); }
  int moved() override { return 0; }
  void clear_moved() override {}
  uint8_t take_alarm() override { return 0; }
  void restore_alarm(uint8_t) override {}
  int ota() override { return get_ota_mode(); }
  int factory() override { return get_factory_mode(); }  // the frames may switch it
  int app_ready() override { return f_one(); }
};

void route_ble(const uint8_t *p, int n) { dev_bluetooth_recv_handler(reinterpret_cast<const char *>(p), n); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // What the handlers write (settings, state files) stays in a sandbox in
  // memory, removed at exit.
  fuzzsupport::make_sandbox("iot-fuzz-frames");
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});  // a restart or power-off does not end the run
  plat::set_time_scale(1e6);  // the GNSS LED blink's 250 ms
  Unit &u = fakes::leaked<Unit>();
  providers::install(static_cast<providers::Identity *>(&u));
  providers::install(static_cast<providers::Cell *>(&u));
  providers::install(static_cast<providers::Position *>(&u));
  providers::install(static_cast<providers::Imu *>(&u));
  providers::install(static_cast<providers::Modes *>(&u));
  plat::write_file("/iot/conf/iot.ini",
                   "[IotCfg]\nMqttHost=127.0.0.1\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
                   "WorkingMode=1\n");
  init_iotconfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  if (size >= 28) {
    memcpy(g_pos, data, sizeof(g_pos));
    memcpy(g_sensor, data + 16, sizeof(g_sensor));
  }
  // The raw input as one "frame" of any length, as a caller might hand it in.
  std::vector<uint8_t> copy(data, data + size);  // exact size: reads past it are caught
  route(copy.data(), int(copy.size()));
  factory::dispatch(copy.data(), int(copy.size()));  // and straight to the factory table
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
    auto take = [&](serial::FrameAssembler::Result r) {
      if (r != serial::FrameAssembler::Result::kFrame) return;
      std::vector<uint8_t> f(fa.data(), fa.data() + fa.length());
      if (p.cap == 64) route(f.data(), int(f.size()));
      else if (p.cap == 2100) factory::dispatch(f.data(), int(f.size()));
      else route_ble(f.data(), int(f.size()));
    };
    for (size_t i = 0; i < size; ++i) {
      take(fa.feed(data[i]));
      while (fa.has_pending()) take(fa.next());  // frames found again after a broken one
    }
    fa.abandon();  // the line goes quiet: what is left is searched once more
    while (fa.has_pending()) take(fa.next());
  }
  return 0;
}
