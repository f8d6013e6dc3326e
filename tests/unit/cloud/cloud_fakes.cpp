#include "unit/cloud/cloud_fakes.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "config/iot_config.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"

namespace cloudtest {
namespace {
std::mutex g_pub_mu;
std::condition_variable g_pub_cv;
std::vector<Pub> g_pubs;
std::atomic<bool> g_capture{true};

int post_slot(char *topic, char *data, int len) {
  if (!g_capture.load()) return opencpu_mqtt_post(topic, data, len);
  {
    std::lock_guard<std::mutex> g(g_pub_mu);
    g_pubs.push_back(Pub{topic, std::string(data, size_t(len))});
  }
  g_pub_cv.notify_all();
  return 1;
}

dev_opencpu_t g_table = {};

int ctrl(int which, const uint8_t *cmd, uint16_t *ok) {
  auto &f = fakes();
  {
    std::lock_guard<std::mutex> g(f.mu);
    f.ctrl_calls.push_back({which, {cmd[0], cmd[1]}});
  }
  // The mutex is released before the hook runs, so a hook that blocks does not stop another thread
  // from reading the recorded calls. ctrl_ok is read afterwards, so the hook can still change the
  // result.
  if (f.ctrl_hook) f.ctrl_hook();
  *ok = uint16_t(f.ctrl_ok.load());
  return 0;
}
}  // namespace

Fakes &fakes() {
  static Fakes f;
  return f;
}

void reset_fakes() {
  use_fakes();
  auto &f = fakes();
  std::lock_guard<std::mutex> g(f.mu);
  f.imei = "860123456789012";
  f.lte_up = 1;
  f.factory_mode = 0;
  f.release_lte = f.airplane_on = f.airplane_off = f.dial_success = f.sysboot = 0;
  f.ctrl_ok = 1;
  f.ctrl_calls.clear();
  f.ctrl_hook = nullptr;
}

void install_table() {
  static bool done = [] {
    g_table.opencpu_mqtt_connect = opencpu_mqtt_connect;
    g_table.opencpu_mqtt_pub = opencpu_mqtt_pub;
    g_table.opencpu_mqtt_post = post_slot;
    g_table.opencpu_mqtt_recv_register = opencpu_mqtt_recv_register;
    dev_opencpu_register(&g_table);
    return true;
  }();
  (void)done;
}

void set_capture(bool on) { g_capture.store(on); }

std::vector<Pub> pubs() {
  std::lock_guard<std::mutex> g(g_pub_mu);
  return g_pubs;
}

void clear_pubs() {
  std::lock_guard<std::mutex> g(g_pub_mu);
  g_pubs.clear();
}

bool wait_pubs(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lk(g_pub_mu);
  // The count runs from the last clear_pubs and is tested before waiting, so messages already
  // recorded satisfy it at once; false means the time ran out.
  return g_pub_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return g_pubs.size() >= n; });
}

void write_settings(const std::vector<std::string> &lines) {
  std::string dir = plat::path("/iot/conf");
  mkdir(plat::path("/iot").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string text = "[IotCfg]\n";
  for (auto &l : lines) text += l + "\n";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // init_iotconfig loads it.
  std::ofstream(dir + "/iot.ini") << text;
  init_iotconfig();
}

}  // namespace cloudtest

namespace cloudtest {
namespace {
int f_get_imei(char *dst) {
  if (!dst) return 0;
  auto &f = fakes();
  std::lock_guard<std::mutex> g(f.mu);
  if (f.imei.size() <= 10 || f.imei.size() >= 20) {
    dst[0] = '\0';
    return 0;
  }
  std::memcpy(dst, f.imei.c_str(), f.imei.size() + 1);
  return int(f.imei.size());
}
int f_lte(void) { return fakes().lte_up.load(); }
int f_release(void) { return ++fakes().release_lte, 1; }
int f_air_on(void) { return ++fakes().airplane_on, 0; }
int f_air_off(void) { return ++fakes().airplane_off, 0; }
int f_dial(void) { return ++fakes().dial_success, 1; }
int f_boot(int code) {
  if (code == 0) fakes().sysboot++;
  return 1;
}
int f_factory(void) { return fakes().factory_mode.load(); }
int f_ecu(const uint8_t *cmd, uint16_t *ok) { return ctrl(1, cmd, ok); }
int f_lock(const uint8_t *cmd, uint16_t *ok) { return ctrl(2, cmd, ok); }
int f_light(const uint8_t *cmd, uint16_t *ok) { return ctrl(3, cmd, ok); }
const cloud::ExternalOps kFakeOps = {f_lte, f_release, f_air_on, f_air_off, f_dial, f_boot, f_ecu, f_lock, f_light};

// The unit's IMEI and factory flag as the cloud session reads them.
struct UnitFakes : providers::Identity, fakes::Modes {
  int imei(char *dst) override { return f_get_imei(dst); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
  int factory() override { return f_factory(); }
  int app_ready() override { return 1; }
};
}  // namespace

int fake_imei(char *dst) { return f_get_imei(dst); }

void use_fakes() {
  cloud::set_external_ops_for_tests(&kFakeOps);
  UnitFakes &u = fakes::leaked<UnitFakes>();
  providers::install(static_cast<providers::Identity *>(&u));
  providers::install(static_cast<providers::Modes *>(&u));
}
}  // namespace cloudtest
