// Service entry, start-up sequence, supervision loop, signals and named commands.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cloud/telemetry.h"
#include "core/event_sink.h"
#include "core/iot_log.h"
#include "core/iot_svr_internal.h"
#include "core/startup_deps.h"
#include "iot/iot_svr.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"
#include "platform/trace.h"

namespace {
// Starts the service and then runs its health checks in a loop, with a second of sleep between
// rounds. call_iotmain records which library was loaded, registers the device table and the
// receive handlers, and calls dev_opencpu_init, which reaches all_init through that table. The
// table has to come first, because the dev_ calls return 0 without one. iot_supervision_cycle then
// repeats until the stop flag is set, and its counter triggers the daily log cleaning. The flags
// are atomic, so the exported getters can read them from other threads.
struct MainState {
  std::atomic<int> lib_type{0};
  std::atomic<int> init_success{0};
  std::atomic<bool> stop_loop{false};
};
// Built on first use, so a getter called before start-up already finds valid zeros.
MainState &ms() {
  static MainState s;
  return s;
}
}  // namespace

extern "C" {

IOT_API int get_lib_load_iotsvr_name_type(void) { return ms().lib_type.load(); }
IOT_API int get_init_success(void) { return ms().init_success.load(); }

IOT_API int go_test(int v) { return v; }

IOT_API int gotest(void) {
  plat::console_printf("%d/%s entry.\r\n", __LINE__, __func__);
  return 1;
}

IOT_API int test_gsensor(void) {
  gsensor_info_t g{};
  int r = iot_get_gsensor_info(&g);
  plat::console_printf("%d.rtn:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, r, g.gsx, g.gsy, g.gsz, g.temp);
  return r;
}

IOT_API int test_get_gyroscope_data(void) {
  gsensor_info_t g{};
  gyroscope_info_t y{};
  iot_get_gsensor_info(&g);
  int r = iot_get_gyroscope_info(&y);
  plat::console_printf("info_gsensor.gsx  --- >>> = %.7f \r\n", g.gsx);
  plat::console_printf("info_gsensor.gsy  --- >>> = %.7f \r\n", g.gsy);
  plat::console_printf("info_gsensor.gsz  --- >>> = %.7f \r\n", g.gsz);
  plat::console_printf("info_gsensor.temp  --- >>> = %.7f \r\n", g.temp);
  plat::console_printf("info_gyroscope.gyro_x  --- >>> = %.7f \r\n", y.gyro_x);
  plat::console_printf("info_gyroscope.gyro_y  --- >>> = %.7f \r\n", y.gyro_y);
  plat::console_printf("info_gyroscope.gyro_z  --- >>> = %.7f \r\n", y.gyro_z);
  return r;
}

IOT_API int factory_test_init(void) {
  plat::console_printf("%d/%s **************** factory test init ****************\n", __LINE__, __func__);
  return 1;
}

IOT_API int init_iotsdk(void) { return init_iot(nullptr); }

IOT_API int init_delay(void) {
  unsigned level = get_sensor_level();
  // Being unsigned, a negative result would turn into a huge number and be skipped like any other
  // level above 9. The 10 and 60 are ignored by iot_set_measure_gsensor.
  if (level <= 9) iot_set_measure_gsensor(int(level), 10, 60);
  int cur = 0, a = 0, b = 0;
  int r = iot_get_measure_gsensor(&cur, &a, &b);
  return plat::console_printf("iot_get_measure_gsensor: %d - %d/%d/%d\n", r, cur, a, b);
}

IOT_API int disable_oom_score_adj(void) {
  // Written directly: no shell text is built from the process id.
  char p[64];
  snprintf(p, sizeof p, "/proc/%d/oom_adj", int(getpid()));
  return plat::write_file(p, "-17") ? 0 : -1;
}

IOT_API void *execute_command(const char *name) {
  if (!name) return nullptr;
  if (strcmp(name, "execute_start") == 0) {
    plat::console_printf("%d/%s -----------------\r\n", __LINE__, __func__);
    plat::console_printf("%d/%s -----------------\r\n", __LINE__, __func__);
  } else if (strcmp(name, "force_disconnect_bt") == 0) {
    disconnect_bt_device();
  } else if (strcmp(name, "force_reboot_bt") == 0) {
    reboot_bt_device();
  } else if (strcmp(name, "app_init_success") == 0) {
    // name[8] can be read because the first 8 characters matched; at worst it is the terminator.
    // "set_imei_123" passes "123" on.
    app_init_success();
  } else if (strncmp(name, "set_imei", 8) == 0 && name[8] == '_') {
    // The loader sends "set_imei_<digits>"; without the separator there is no IMEI to take.
    set_imei(name + 9);
  }
  // Unknown names return the pointer as well, so the result does not tell whether a command ran.
  return const_cast<char *>(name);
}

IOT_API void SignalUser_Handle(int sig) {
  // Runs in signal context: format into a local buffer and write(2) it.
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%d%s sig_num:%d\n", __LINE__, "SignalUser_Handle", sig);
  if (n > 0) {
    ssize_t w = write(STDOUT_FILENO, buf, size_t(n));
    (void)w;
  }
  if (sig == SIGUSR2) {
    mLogInit(2, 0);
    iot_log_init(2, 0);
  }
}

IOT_API void init_platform_sig(void) {
  setup_sigsegv();
  signal(SIGTERM, SIG_IGN);
  // Writing to a closed socket or pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = SignalUser_Handle;
  sigemptyset(&sa.sa_mask);
  // Interrupted blocking calls such as read() resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);
}

// The flight recorder: "TraceSize" KiB (0 = off) in "/iot/log/iot.trace".
static void start_trace() {
  int kib = iniGetInt("IotCfg", "TraceSize", trace::kDefaultSizeKiB);
  if (kib < 0 || kib > trace::kMaxSizeKiB) {
    mlog(MLOG_ERROR, "TraceSize %d outside 0..%d, %d used\n", kib, trace::kMaxSizeKiB, trace::kDefaultSizeKiB);
    kib = trace::kDefaultSizeKiB;
  }
  if (kib > 0 && kib < 4) kib = 4;
  std::string why;
  if (!trace::open(plat::path(trace::kRingPath), size_t(kib) * 1024, &why))
    mlog(MLOG_ERROR, "flight recorder off: %s\n", why.c_str());
  else if (kib > 0)
    plat::console_printf("flight recorder: %s, %d KiB\n", plat::path(trace::kRingPath).c_str(), kib);
}

IOT_API int all_init(void) {
  plat::console_printf("IoT Version:%s\r\nLoad ...\r\n", IOT_FIRMWARE_VERSION);
  mLogInit(2, 1);
  mLogInit(2, 2);
  iot_log_init(2, 2);
  init_iotsdk();
  factory_test_init();
  init_iotconfig();
  // Events and OTA results of the modules below leave through the cloud.
  events::install(&cloud::event_sink());
  start_trace();
  init_tarlo_handle();
  if (get_lte_ftm_mode() == 1) {
    // Calibration: the modem belongs to the factory tools; nothing else may start.
    for (;;) {
      plat::sleep_s(1);
      plat::console_write(" \r\n----------lte calibration ...\r\n");
    }
  }
  init_platform_sig();
  init_lte_common();
  init_lte();
  init_mqtt();
  init_rq215x();
  load_sntp();
  init_delay();
  ms().init_success.store(1);
  clean_dir_log();
  load_auth_data_from_file();
  load_sn_info();
  load_csq();
  check_default_nv();
  disable_oom_score_adj();
  execute_command("app_init_success");
  return 0;
}

IOT_API int opencpu_init(void) {
  all_init();
  return 0;
}

IOT_API void iot_supervision_cycle(int *counter) {
  check_lowPower();
  (*counter)++;
  check_sys_status();
  check_lte_network();
  check_mqqt_connected();
  // Called every round, but it counts its calls and measures free space only on every 61st.
  check_disk_statfs();
  if (core::daily_clean_due(counter)) clean_dir_log();
}

IOT_API void call_iotmain(const char *path) {
  ms().lib_type.store(0);
  if (!path) {
    plat::console_write("call_iotmain error .\r\n");
    // The code below reads path, so this call has to end the process.
    plat::exit_process(0, "call_iotmain: no library path");
  }
  // Only the beginning is compared, so "/iot/lib/libIotSvr.so.1" counts as type 1 too. The Ex
  // library differs at the "E" and falls to the next test; any other path keeps type 0.
  if (strncmp(path, "/iot/lib/libIotSvr.so", 21) == 0)
    ms().lib_type.store(1);
  else if (strncmp(path, "/iot/lib/libIotSvrEx.so", 23) == 0)
    ms().lib_type.store(2);
  plat::console_printf("Runing lib:%s,nt[%d]\n", path, ms().lib_type.load());
  dev_opencpu_register(&dev_opencpu);
  dev_mqtt_recv_register(dev_yun_recv_handler);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  dev_ECU_recv_register(dev_ECU_recv_handler);
  dev_bluetooth_recv_register(dev_bluetooth_recv_handler);
  dev_opencpu_init();
  int counter = 1;
  // The flag is read only between rounds, so a stop takes effect after the current round and its
  // sleep.
  while (!ms().stop_loop.load()) {
    iot_supervision_cycle(&counter);
    plat::sleep_s(1);
  }
}

}  // extern "C"

namespace core {
bool daily_clean_due(int *counter) {
  // call_iotmain starts the counter at 1 and each round adds 1 first, so the first cleaning comes
  // in round 86400, at 86401. After the reset to 0 it takes 86401 rounds, a little over a day
  // given the sleep of one second plus the checks.
  if (*counter <= 86400) return false;
  *counter = 0;
  return true;
}
void stop_supervision_for_tests() { ms().stop_loop.store(true); }
}  // namespace core
