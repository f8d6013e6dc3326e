/*
 * Builds the whole stack in the constructor and takes it down in the destructor, with everything
 * on disk under one temporary root. The broker starts first because its port is written into the
 * ini file. The simulated vehicle follows, then the callback table and the unit's own threads. A
 * failed start of the broker or vehicle leaves its reason in error and returns early, so callers
 * check error before measuring.
 */
#include "vehicle_stack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "config/iot_config.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "support/provider_fakes.h"

namespace benchsupport {

const std::string kImei = "860123456789012";
std::atomic<int> g_waits_out{0};

double pct(std::vector<double> v, double q) {
  // Sorts its own copy, so the caller's samples keep their order. The list must not be empty. With
  // 60 samples, q 0.5 picks index 30 and q 0.99 gives 59.4, cut to 59, the largest; the min keeps
  // q 1.0 inside the list.
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

namespace {
int unit_imei(char *dst) {
  // Copies the terminator too, so dst needs 16 bytes although 15 is returned.
  std::memcpy(dst, kImei.c_str(), kImei.size() + 1);
  return int(kImei.size());
}
int one(void) { return 1; }
int one_i(int) { return 1; }
int zero(void) { return 0; }
// Filled by position, so the entries must keep the member order of cloud::ExternalOps.
const cloud::ExternalOps kOps = {one, one, zero, zero, one, one_i, get_ctrl_ecu_info, get_ctrl_lock_info,
                                 get_ctrl_light_info};
struct Identity : providers::Identity {
  int imei(char *dst) override { return unit_imei(dst); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};
dev_opencpu_t g_table = {};
}  // namespace

VehicleStack::VehicleStack(const char *name) {
  std::string tmpl = std::string("/tmp/iot-bench-") + name + "-XXXXXX";
  const char *d = mkdtemp(tmpl.data());
  if (!d) return;
  root = d;
  plat::set_root(root);
  // Console discarded; a request wait that ran out (a lost reply, then a retry) is counted.
  plat::set_console_sink([](std::string_view t) {
    // The odd spelling must match the printed message exactly, or the count stays at zero.
    if (t.find("wait cond faild") != std::string_view::npos) g_waits_out.fetch_add(1);
  });
  plat::set_exit_handler([](int, const char *) {});
  broker = std::make_unique<testsupport::Broker>();
  if (!broker->start()) {
    error = "broker did not start";
    return;
  }
  mkdir(plat::path("/iot").c_str(), 0755);
  mkdir(plat::path("/iot/conf").c_str(), 0755);
  std::ofstream(plat::path("/iot/conf/iot.ini"))
      << "[IotCfg]\nWorkingMode=1\nMqttHost=127.0.0.1\nMqttPort=" << broker->port()
      << "\nMqttPing=30\nMqttUserName=unit\nMqttUserPass=unit-pass\n";
  init_iotconfig();
  cloud::set_external_ops_for_tests(&kOps);
  providers::install(&fakes::leaked<Identity>());
  cloud::mqtt_set_sleep_for_tests([](int) {});

  vehiclesim::VehicleSim::Options o;
  o.root = root;
  o.pace = true;
  sim = std::make_unique<vehiclesim::VehicleSim>(o);
  if (!sim->start(&error)) return;

  g_table.opencpu_mqtt_connect = opencpu_mqtt_connect;
  g_table.opencpu_mqtt_post = opencpu_mqtt_post;
  g_table.opencpu_mqtt_recv_register = opencpu_mqtt_recv_register;
  g_table.write_data_to_GD = write_data_to_GD;
  g_table.opencpu_GD32_recv_register = opencpu_GD32_recv_register;
  dev_opencpu_register(&g_table);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  init_lock_usart();  // port, receive and delivery threads, the poll at its 300 ms pace
  com_uart_read_thread_create();  // the poll again when an earlier run stopped it
  init_mqtt();
  init_tarlo_handle();
  // Polls up to 200 times at 20 ms, about 4 s, and stops early once both checks agree.
  for (int i = 0; i < 200 && !(check_mqqt_connected() == 0 && get_mqqt_connected() == 1); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (get_mqqt_connected() != 1) error = "the unit did not connect to the broker";
}

VehicleStack::~VehicleStack() {
  // The unit's threads stop before the simulator and broker they talk to are destroyed.
  com_uart_read_thread_destroy();
  lock_usart_CloseCom();
  cloud::mqtt_reset_for_tests();
  cloud::tarlo_stop_thread_for_tests();
  sim.reset();
  broker.reset();
  if (!root.empty()) testsupport::remove_tree(root);
}

}  // namespace benchsupport
