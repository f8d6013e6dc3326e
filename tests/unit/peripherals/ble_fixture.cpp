#include "unit/peripherals/ble_fixture.h"

#include <cstring>

#include "config/iot_config.h"
#include "peripherals/mcu_bt_handle.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "peripherals/sys_status_handle.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/unit_cmd_handle.h"
#include "peripherals/usart_port.h"

namespace periph_test {

std::atomic<int> g_restarts{0};
std::atomic<int> g_poweroffs{0};

namespace {
// Held both for appending to or copying g_events and while the text stubs copy a reading.
std::mutex g_mu;
std::vector<int> g_events;

void copy_text(char *dst, const std::string &s) { memcpy(dst, s.data(), s.size()); }
int t_imei(char *d) {
  std::lock_guard<std::mutex> g(g_mu);
  copy_text(d, readings().imei);
  return int(readings().imei.size());
}
int t_iccid(char *d) {
  std::lock_guard<std::mutex> g(g_mu);
  copy_text(d, readings().iccid);
  return int(readings().iccid.size());
}
int t_modem(char *d) {
  std::lock_guard<std::mutex> g(g_mu);
  copy_text(d, readings().sn);
  return 0;
}
int t_cell(int *mcc, int *mnc, int *cell, int *lac, int *) {
  if (!readings().cell_ok) return 0;
  *mcc = 460;
  *mnc = 1;
  *cell = 1234;
  *lac = 99;
  return 1;
}
int t_gyro(gyroscope_info_t *g) {
  g->gyro_x = readings().gyro[0];
  g->gyro_y = readings().gyro[1];
  g->gyro_z = readings().gyro[2];
  return readings().gyro_ok ? 1 : 0;
}
int t_gsensor(gsensor_info_t *a) {
  a->gsx = readings().accel[0];
  a->gsy = readings().accel[1];
  a->gsz = readings().accel[2];
  a->temp = 0;
  return 1;
}
void t_restart() { ++g_restarts; }
void t_poweroff() { ++g_poweroffs; }
int t_event(int code) {
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back(code);
  return 1;
}
int t_gps(struct gps_info_t *rec) {
  const Readings &r = readings();
  if (!r.have_position || !rec) return 0;
  auto *b = reinterpret_cast<uint8_t *>(rec);
  int32_t snr = 77;
  memcpy(b + 4, &snr, 4);
  memcpy(b + 20, &r.lon, 8);
  memcpy(b + 28, &r.lat, 8);
  int32_t sats = r.satellites;
  memcpy(b + 76, &sats, 4);
  return 1;
}
int t_ota() { return g_ota_mode.load(); }
int t_factory() { return g_factory_mode.load(); }
uint8 *t_csq(uint8 *out) {
  if (out) *out = uint8(g_csq.load());
  return out;
}

// The unit as the commands see it: the readings above, and the restarts,
// power-offs and events counted instead of done.
struct UnitFakes : providers::Identity,
                   providers::Cell,
                   providers::Imu,
                   providers::Modes,
                   providers::Position,
                   providers::System,
                   events::Sink {
  int imei(char *d) override { return t_imei(d); }
  int iccid(char *d) override { return t_iccid(d); }
  int modem_info(char *d) override { return t_modem(d); }
  int cellinfo(int *a, int *b, int *c, int *d, int *e) override { return t_cell(a, b, c, d, e); }
  uint8_t csq() override {
    uint8 v = 0;
    t_csq(&v);
    return v;
  }
  int online() override { return 0; }
  int gsensor(gsensor_info_t *out) override { return t_gsensor(out); }
  int gyroscope(gyroscope_info_t *out) override { return t_gyro(out); }
  int moved() override { return 0; }
  void clear_moved() override {}
  uint8_t take_alarm() override { return 0; }
  void restore_alarm(uint8_t) override {}
  int ota() override { return t_ota(); }
  int factory() override { return t_factory(); }
  int app_ready() override { return get_app_init_success(); }
  int record(gps_info_t *out) override { return t_gps(out); }
  int snr_count(int) override { return 0; }
  void restart() override { t_restart(); }
  void poweroff() override { t_poweroff(); }
  int set_net_led() override { return 0; }
  int event(int code) override { return t_event(code); }
  int ota_result(const char *, const uint8_t *, int) override { return 0; }
};
// Never destroyed: link threads of a finished test may still ask.
UnitFakes &unit_fakes() {
  static UnitFakes *f = new UnitFakes;
  return *f;
}
}  // namespace

// Allocated once and never freed, so a thread still running at process exit can call a stub
// without touching a destroyed object.
Readings &readings() {
  static Readings *r = new Readings;
  return *r;
}

std::vector<int> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}

// The sixth byte is the frame length, so one package holds at most 255 frame bytes. A 12-byte
// frame gives 6 + 12 + 2 = 20 bytes with length byte 0x0C.
Bytes wrap(const Bytes &f) {
  Bytes out = {'A', 'T', '>', 0x00, 0x05, uint8_t(f.size())};
  out.insert(out.end(), f.begin(), f.end());
  out.push_back(0x0D);
  out.push_back(0x0A);
  return out;
}

void BleTest::SetUp() {
  PeriphTest::SetUp();
  readings() = Readings{};
  g_restarts = 0;
  g_poweroffs = 0;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_events.clear();
  }
  sb_->write("/iot/conf/iot.ini",
             "[IotCfg]\nMqttHost=192.168.10.20\nMqttPort=1883\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n"
             "MqttOfficialHost=mqtt.official-server.example\nMqttOfficialPort=8883\n"
             "MqttTestHost=10.0.0.1\nMqttTestPort=1884\nWorkingMode=1\n");
  init_iotconfig();
  set_TestMode(0);
  UnitFakes &f = unit_fakes();
  providers::install(static_cast<providers::Identity *>(&f));
  providers::install(static_cast<providers::Cell *>(&f));
  providers::install(static_cast<providers::Imu *>(&f));
  providers::install(static_cast<providers::Modes *>(&f));
  providers::install(static_cast<providers::Position *>(&f));
  providers::install(static_cast<providers::System *>(&f));
  events::install(&f);
  CloseMCUCom();
  ble_link::reset_for_tests();
  sys_status::reset_for_tests();
  ble_pty_ = std::make_unique<VehiclePty>(sb_->root(), "/dev/ttyHSL2");
  veh_pty_ = std::make_unique<VehiclePty>(sb_->root(), "/dev/ttyHSL1");
  ASSERT_TRUE(serial::ble_port().open_port());
  ASSERT_TRUE(serial::vehicle_port().open_port());
  opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
}

void BleTest::TearDown() {
  CloseMCUCom();
  providers::install(static_cast<providers::Identity *>(nullptr));
  providers::install(static_cast<providers::Imu *>(nullptr));
  providers::install(static_cast<providers::System *>(nullptr));
  events::install(static_cast<events::Sink *>(nullptr));
  ble_pty_.reset();
  veh_pty_.reset();
  PeriphTest::TearDown();
}

}  // namespace periph_test
