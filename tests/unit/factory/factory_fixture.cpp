#include "unit/factory/factory_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/providers.h"
#include "factory/factory_deps.h"
#include "factory/iot_factory_test.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "support/provider_fakes.h"
#include "update/tarlo_update.h"

namespace factory_test {

Values &values() {
  static Values *v = new Values;  // detached port threads may read it at exit
  return *v;
}
std::mutex &values_mu() {
  static std::mutex *m = new std::mutex;
  return *m;
}

namespace {
Values snap() {
  std::lock_guard<std::mutex> g(values_mu());
  return values();
}
int t_init(void) { return snap().init_done; }
int t_gps(struct gps_info_t *rec) {
  Values v = snap();
  if (!v.position) return 0;
  auto *p = reinterpret_cast<uint8_t *>(rec);
  memcpy(p + factory::kGpsSnrSumOffset, &v.snr_sum, 4);
  memcpy(p + factory::kGpsLongitudeOffset, &v.lon, 8);
  memcpy(p + factory::kGpsLatitudeOffset, &v.lat, 8);
  return 1;
}
int t_snr_num(int threshold) {
  Values v = snap();
  return int(std::count_if(v.snrs.begin(), v.snrs.end(), [&](int s) { return s > threshold; }));
}
uint8 *t_csq(uint8 *out) {
  *out = uint8(snap().csq);
  return out;
}
int t_cell(int *, int *, int *cell, int *lac, int *rsrp) {
  Values v = snap();
  if (v.cell_result != 1) return 0;
  *cell = v.cell;
  *lac = v.lac;
  *rsrp = v.rsrp;
  return 1;
}
int copy_text(char *dst, const std::string &s) {
  memcpy(dst, s.data(), s.size());
  return int(s.size());
}
int t_imei(char *dst) { return copy_text(dst, snap().imei); }
int t_iccid(char *dst) { return copy_text(dst, snap().iccid); }
int t_modem_info(char *out) {
  Values v = snap();
  memset(out, 0, 35);
  memcpy(out, v.sn.data(), std::min<size_t>(v.sn.size(), 32));
  memcpy(out + 32, v.status, 3);
  return 0;
}
int t_gsensor(gsensor_info_t *g) {
  Values v = snap();
  *g = gsensor_info_t{v.gs[0], v.gs[1], v.gs[2], 0};
  return 1;
}
int t_gyro(gyroscope_info_t *g) {
  Values v = snap();
  *g = gyroscope_info_t{v.gyro[0], v.gyro[1], v.gyro[2]};
  return 1;
}

// The unit as the factory handlers see it: the values above; the OTA and
// factory flags stay the real ones (the tester switches the latter).
struct ValueFakes : providers::Identity, providers::Cell, providers::Position, providers::Imu, providers::Modes {
  int imei(char *d) override { return t_imei(d); }
  int iccid(char *d) override { return t_iccid(d); }
  int modem_info(char *d) override { return t_modem_info(d); }
  int cellinfo(int *a, int *b, int *c, int *d, int *e) override { return t_cell(a, b, c, d, e); }
  uint8_t csq() override {
    uint8 v = 0;
    t_csq(&v);
    return v;
  }
  int online() override { return 0; }
  int record(gps_info_t *out) override { return t_gps(out); }
  int snr_count(int threshold) override { return t_snr_num(threshold); }
  int gsensor(gsensor_info_t *out) override { return t_gsensor(out); }
  int gyroscope(gyroscope_info_t *out) override { return t_gyro(out); }
  int moved() override { return 0; }
  void clear_moved() override {}
  uint8_t take_alarm() override { return 0; }
  void restore_alarm(uint8_t) override {}
  int ota() override { return get_ota_mode(); }
  int factory() override { return get_factory_mode(); }
  int app_ready() override { return t_init(); }
};
}  // namespace

Bytes tester_frame(uint16_t id, const Bytes &payload) { return periph_test::frame(0x06, 0x09, id, payload); }

void install_values_env() {
  ValueFakes &f = fakes::leaked<ValueFakes>();
  providers::install(static_cast<providers::Identity *>(&f));
  providers::install(static_cast<providers::Cell *>(&f));
  providers::install(static_cast<providers::Position *>(&f));
  providers::install(static_cast<providers::Imu *>(&f));
  providers::install(static_cast<providers::Modes *>(&f));
}

void install_real_env() {
  providers::install(static_cast<providers::Identity *>(nullptr));
  providers::install(static_cast<providers::Cell *>(nullptr));
  providers::install(static_cast<providers::Position *>(nullptr));
  providers::install(static_cast<providers::Imu *>(nullptr));
  providers::install(static_cast<providers::Modes *>(nullptr));
}

void FactoryTest::SetUp() {
  sb_ = std::make_unique<testsupport::Sandbox>();
  {
    std::lock_guard<std::mutex> g(values_mu());
    values() = Values{};
  }
  factory::reset_for_tests();
  install_values_env();
  lock_link::reset_for_tests();
  vehicle::reset_for_tests();
  set_factory_mode(0);
  // The static initialiser registers the device table in the first SetUp of the process only.
  static bool once = dev_opencpu_register(&dev_opencpu) == 1;
  (void)once;
  opencpu_GD32_recv_register(dev_GD32_recv_handler);
  vehicle_ = std::make_unique<periph_test::VehiclePty>(sb_->root(), "/dev/ttyHSL1");
  ble_ = std::make_unique<periph_test::VehiclePty>(sb_->root(), "/dev/ttyHSL2");
  tester_ = std::make_unique<periph_test::VehiclePty>(sb_->root(), "/dev/ttyHSL3");
  ASSERT_TRUE(serial::vehicle_port().open_port());
  ASSERT_TRUE(serial::ble_port().open_port());
  ASSERT_TRUE(serial::factory_port().open_port());
}

void FactoryTest::TearDown() {
  set_factory_mode(0);
  ecu_usart_CloseCom();
  lock_usart_CloseCom();
  CloseMCUCom();
  install_real_env();
  tester_.reset();
  ble_.reset();
  vehicle_.reset();
  sb_.reset();
}

void FactoryTest::dispatch(const Bytes &f) { factory::dispatch(f.data(), int(f.size())); }

}  // namespace factory_test
