#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_sink.h"
#include "core/iot_log.h"
#include "iot/iot_svr.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace {
// Guards g_calls, which the thread left behind by the calibration test may also use.
std::mutex g_mu;
std::vector<std::string> g_calls;
// These three are atomic because start-up code on another thread can read them while a test
// changes them.
std::atomic<int> g_ftm{0};
std::atomic<int> g_bt_port{1};
std::atomic<int> g_gps{1};
unsigned g_level = 1;
// -1 means that no level has been applied.
int g_applied = -1;

// Adds the name and hands back ret, so a double can record its call and choose its result in one
// expression.
int rec(const char *name, int ret = 1) {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.push_back(name);
  return ret;
}
std::vector<std::string> calls() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_calls;
}
// Clears just the list; the globals that steer the doubles keep their values.
void reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.clear();
}
}  // namespace

// Every other subsystem, as seen from the start-up sequence.
// The cloud's event sink, handed over before the cloud session starts.
namespace cloud {
events::Sink &event_sink() {
  struct Quiet final : events::Sink {
    int event(int) override { return 0; }
    int ota_result(const char *, const uint8_t *, int) override { return 0; }
  };
  static Quiet *s = new Quiet;
  return *s;
}
}  // namespace cloud

extern "C" {
int init_lte_gpio(void) { return rec("init_lte_gpio"); }
int init_lna_gpio(void) { return rec("init_lna_gpio"); }
int init_can_gpio(void) { return rec("init_can_gpio"); }
int sensor_mdm_init(void) { return rec("sensor_mdm_init"); }
int init_mcu_usart(void) { return rec("init_mcu_usart", g_bt_port.load()); }
int init_lock_usart(void) { return rec("init_lock_usart"); }
int init_factory_usart(void) { return rec("init_factory_usart"); }
int init_tarlo_ecu(void) { return rec("init_tarlo_ecu"); }
int mcu_bt_init(void) { return rec("mcu_bt_init"); }
int init_gps(void) { return rec("init_gps", g_gps.load()); }
int init_iotconfig(void) { return rec("init_iotconfig"); }
// The recorder stays off: its own tests cover it.
int iniGetInt(const char *, const char *key, int dflt) { return std::string(key) == "TraceSize" ? 0 : dflt; }
int init_tarlo_handle(void) { return rec("init_tarlo_handle"); }
int get_lte_ftm_mode(void) { return rec("get_lte_ftm_mode", g_ftm.load()); }
int init_lte_common(void) { return rec("init_lte_common"); }
int init_lte(void) { return rec("init_lte"); }
int init_mqtt(void) { return rec("init_mqtt"); }
int init_rq215x(void) { return rec("init_rq215x"); }
int load_sntp(void) { return rec("load_sntp"); }
unsigned get_sensor_level(void) {
  rec("get_sensor_level");
  return g_level;
}
int set_mdm_measure_gsensor_para_cmd(int level) {
  g_applied = level;
  return rec("apply_sensor_level");
}
int get_mdm_measure_gsensor_para(int *out) {
  *out = g_applied;
  return 1;
}
int load_auth_data_from_file(void) { return rec("load_auth_data_from_file"); }
int load_sn_info(void) { return rec("load_sn_info"); }
int load_csq(void) { return rec("load_csq"); }
int check_default_nv(void) { return rec("check_default_nv"); }
int app_init_success(void) { return rec("app_init_success"); }
int set_imei(const char *imei) {
  std::lock_guard<std::mutex> g(g_mu);
  g_calls.push_back(std::string("set_imei:") + imei);
  return 1;
}
}

// Slots, handlers and supervision steps the core reaches but start-up does not order.
extern "C" {
// The doubles in this block record nothing, so a call to one of them does not disturb the expected
// order.
void dev_yun_recv_handler(const char *, const char *, int) {}
void dev_GD32_recv_handler(const char *, int) {}
void dev_bluetooth_recv_handler(const char *, int) {}
void dev_ECU_recv_handler(const char *, int) {}
int check_mqqt_connected(void) { return 0; }
int check_lte_network(void) { return 0; }
int check_lowPower(void) { return 0; }
int check_sys_status(void) { return 0; }
int opencpu_mqtt_connect(struct mqtt_conf *) { return 0; }
int opencpu_mqtt_pub(char *, int) { return 0; }
int opencpu_mqtt_post(char *, char *, int) { return 0; }
int opencpu_mqtt_recv_register(mqtt_recv_cb) { return 0; }
int write_data_to_bluetooth(const char *, int) { return 0; }
int write_data_to_GD(const char *, int) { return 0; }
int write_data_to_ecu(const char *, int) { return 0; }
int opencpu_bluetooth_recv_register(serial_recv_cb) { return 0; }
int opencpu_GD32_recv_register(serial_recv_cb) { return 0; }
int opencpu_ECU_recv_register(serial_recv_cb) { return 0; }
int mcu_bt_deinit(void) { return 1; }
int disconnect_bt_device(void) { return 0; }
int reboot_bt_device(void) { return 0; }
int forward_date_lte2bt(const void *, int) { return 0; }
int gps_module_ctl(int) { return 0; }
int exec_at(const char *, char *, int) { return 0; }
int get_mdm_measure_gsensor_info(gsensor_info_t *) { return 0; }
int get_mdm_gyroscope_info(gyroscope_info_t *) { return 0; }
int iot_set_mcu_locked_mdm(int) { return 1; }
}

TEST(StartupOrder, AllStepsInTheirOrder) {
  testsupport::Sandbox sb;
  reset();
  g_ftm = 0;
  g_bt_port = 1;
  g_level = 4;
  // all_init returns 0 when it completes, while init_iot below returns 1 for success.
  EXPECT_EQ(0, all_init());
  const std::vector<std::string> want = {
      "init_lte_gpio", "init_lna_gpio", "init_can_gpio", "sensor_mdm_init", "init_mcu_usart", "init_lock_usart",
      "init_factory_usart", "init_tarlo_ecu", "mcu_bt_init", "init_gps", "init_iotconfig", "init_tarlo_handle",
      "get_lte_ftm_mode", "init_lte_common", "init_lte", "init_mqtt", "init_rq215x", "load_sntp",
      "get_sensor_level", "apply_sensor_level", "load_auth_data_from_file", "load_sn_info", "load_csq",
      "check_default_nv", "app_init_success"};
  EXPECT_EQ(want, calls());
  EXPECT_EQ(1, get_init_success());
  EXPECT_EQ(4, g_applied);
  std::string c = sb.console();
  // Position 0 means that the version text comes before any other console output.
  EXPECT_EQ(0u, c.find("IoT Version:RQ218.090T.v1.2.2.1.2023.11.21\r\nLoad ...\r\n")) << c;
  EXPECT_NE(std::string::npos, c.find("factory test init")) << c;
  EXPECT_NE(std::string::npos, c.find("iot_get_measure_gsensor: 1 - 4/")) << c;
  // out-of-memory protection written directly into the process's proc file
  EXPECT_EQ("-17", sb.read("/proc/" + std::to_string(getpid()) + "/oom_adj"));
}

TEST(StartupOrder, SensorLevelAboveNineIsNotApplied) {
  testsupport::Sandbox sb;
  reset();
  // The first value above the accepted range. g_applied is set back to -1, as an earlier test may
  // have left a level in it.
  g_level = 10;
  g_applied = -1;
  all_init();
  EXPECT_EQ(-1, g_applied);
}

TEST(StartupOrder, BlePortFailureSkipsTheOtherPorts) {
  testsupport::Sandbox sb;
  reset();
  g_bt_port = 0;
  EXPECT_EQ(0, init_iot(nullptr));
  // The list ends with the port that failed, so the lock, factory and later steps were never
  // called.
  const std::vector<std::string> want = {"init_lte_gpio", "init_lna_gpio", "init_can_gpio", "sensor_mdm_init",
                                         "init_mcu_usart"};
  EXPECT_EQ(want, calls());
  EXPECT_NE(std::string::npos, sb.console().find("## init_mcu_usart failed\r\n"));
  // Later tests expect the port to open, so the setting is put back.
  g_bt_port = 1;
}

TEST(StartupOrder, PeripheralStartUpSucceedsOnlyWhenEveryStepDoes) {
  testsupport::Sandbox sb;
  reset();
  g_gps = 1;
  EXPECT_EQ(1, init_iot(nullptr));
  EXPECT_NE(std::string::npos, sb.console().find(" SDK Version:iot_tarlo_V1.2.2.1-2023.04.10\n"));
  sb.clear_console();
  // The other steps still return 1, so a result of 0 shows that a single failure is not hidden by
  // later successes.
  g_gps = 0;  // one failed step among successes
  EXPECT_EQ(0, init_iot(nullptr));
  EXPECT_NE(std::string::npos, sb.console().find("## ret != IOT_SUCCESS\r\n"));
  g_gps = 1;
}

TEST(StartupOrder, CalibrationModeHoldsForever) {
  testsupport::Sandbox sb;
  reset();
  // Stays at 1 after the test; all_init does not return while calibration mode is reported.
  g_ftm = 1;
  // all_init never returns in calibration mode: run it on a thread left behind.
  std::thread([] { all_init(); }).detach();
  bool seen = false;
  // Waits at most 150 times 20 ms, about three seconds, and stops as soon as the text appears.
  for (int i = 0; i < 150 && !seen; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = sb.console().find("----------lte calibration ...") != std::string::npos;
  }
  ASSERT_TRUE(seen);
  auto c = calls();
  // The mode query is the last call made, so the hold begins before any LTE step.
  EXPECT_EQ("get_lte_ftm_mode", c.back());
  EXPECT_EQ(c.end(), std::find(c.begin(), c.end(), "init_lte_common"));
  // The held thread keeps printing into this sandbox's console; leave the sink in place.
  plat::set_console_sink([](std::string_view) {});
}

TEST(NamedCommands, SetImeiNeedsTheSeparator) {
  reset();
  // Everything after "set_imei_" is passed on as the number. The next two commands lack the
  // underscore and must call nothing, so four commands leave two entries.
  execute_command("set_imei_861234567890123");
  execute_command("set_imei861234567890123");
  execute_command("set_imeiX");
  execute_command("app_init_success");
  const std::vector<std::string> want = {"set_imei:861234567890123", "app_init_success"};
  EXPECT_EQ(want, calls());
}

TEST(Signals, TermPipeQuitIgnoredAndUsr2SilencesTheLogs) {
  testsupport::Sandbox sb;
  init_platform_sig();
  // raise returns only after the handler has run, so getting past these three lines shows that
  // none of the signals ended the process.
  raise(SIGTERM);
  raise(SIGPIPE);
  raise(SIGQUIT);  // still alive
  mLogInit(2, 2);
  EXPECT_EQ(1, mlog(0, "before\n"));
  raise(SIGUSR2);
  // The same call wrote its entry before SIGUSR2, so the 0 comes from the signal and not from the
  // log settings.
  EXPECT_EQ(0, mlog(0, "after\n"));
  // Signal handling is shared by the whole process, so the defaults are put back for whatever runs
  // next.
  signal(SIGTERM, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
}
