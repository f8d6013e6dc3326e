// Reboot, power-off and reload. Every effect goes through the platform layer,
// which restarts the module on the device and only records it on a PC; when a
// kernel restart returns, the modem is asked over its AT port instead.
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/kest_common_internal.h"
#include "core/worker.h"
#include "iot/iot_svr.h"
#include "platform/platform.h"

// Modem AT port (cellular subsystem).
extern "C" int exec_at(const char *cmd, char *out, int out_len);

namespace {

constexpr int kAtAnswerSize = 320;

struct SystemState {
  std::atomic<int64_t> up_time{0};
  std::atomic<int> sys_reboot_flag{0};
  std::mutex mu;
  std::function<int(const char *)> at_sender;  // test hook in place of the AT port
};

// Never destroyed: the power-off loop may run at exit.
core::Instance<SystemState> &sys_instance() {
  static auto *i = new core::Instance<SystemState>;
  return *i;
}
SystemState &sys() { return sys_instance().get(); }

// The power-off loop: it asks the modem until the power goes (or a test stops
// it). One at a time across fresh states, so it lives outside them.
core::Worker &poweroff_worker() {
  static auto *w = new core::Worker("power-off");  // never destroyed, as the state
  return *w;
}

void send_at(const char *cmd) {
  std::function<int(const char *)> hook;
  {
    SystemState &st = sys();
    std::lock_guard<std::mutex> g(st.mu);
    hook = st.at_sender;
  }
  if (hook) {
    hook(cmd);
    return;
  }
  char answer[kAtAnswerSize] = {};
  exec_at(cmd, answer, sizeof answer);
}

void *reboot_system_delay(void *) {
  plat::sleep_ms(5000);
  plat::sync_fs();
  plat::restart("reboot_system");
  set_reboot_flag();
  send_at("at+RESET\r\n");
  plat::console_write("......at+RESET........\r\n");
  return nullptr;
}

void *reboot_sys_delay(void *) {
  plat::sleep_ms(2000);
  plat::sync_fs();
  plat::restart("reboot_sys");
  return nullptr;
}

void poweroff_system_loop(const core::Stop &stop) {
  plat::sync_fs();
  plat::poweroff("poweroff_system");
  do {
    send_at("at+Poweroff\r\n");
    plat::console_write("......at+Poweroff........\r\n");
  } while (stop.sleep_ms(10000));
}

void *reload_app_delay(void *) {
  execute_command("force_reboot_bt");
  plat::sleep_ms(5000);
  plat::exit_process(0, "reload_app");
}

}  // namespace

namespace core {
int64_t reboot_up_time() { return sys().up_time.load(); }
void set_at_sender_for_tests(std::function<int(const char *)> sender) {
  SystemState &st = sys();
  std::lock_guard<std::mutex> g(st.mu);
  st.at_sender = std::move(sender);
}
void system_reset_for_tests() {
  if (!poweroff_worker().stop()) plat::console_write("the power-off loop did not stop in time\r\n");
  sys_instance().renew();
}
}  // namespace core

extern "C" {

IOT_API void reboot_system_now(void) {
  plat::sync_fs();
  plat::restart("reboot_system_now");
  send_at("at+RESET\r\n");
}

IOT_API void reboot_system(void) { Thread_start(reboot_system_delay, nullptr); }

IOT_API void reboot_sys(void) { Thread_start(reboot_sys_delay, nullptr); }

IOT_API int reboot_system_immediately(void) {
  // The kernel's magic system request: enable, then sync, remount read-only, reboot.
  if (!plat::write_file("/proc/sys/kernel/sysrq", "1")) {
    mlog(MLOG_ERROR, "%d/%s wirte sysrq error\r\n", __LINE__, __func__);
    return 0;
  }
  for (const char *req : {"s", "u", "b"}) {
    if (!plat::write_file("/proc/sysrq-trigger", req)) {
      mlog(MLOG_ERROR, "%d/%s write sysrq-trigger error\r\n", __LINE__, __func__);
      return 0;
    }
  }
  return 1;
}

IOT_API void poweroff_system_now(void) {
  plat::sync_fs();
  plat::poweroff("poweroff_system_now");
  send_at("at+Poweroff\r\n");
  plat::console_write("......at+Poweroff........\r\n");
}

// One loop at a time: a call while it runs adds nothing, the loop already asks.
IOT_API void poweroff_system(void) { poweroff_worker().start(poweroff_system_loop); }

IOT_API void reload_app(void) { Thread_start(reload_app_delay, nullptr); }

IOT_API int set_reboot_flag(void) {
  int64 up = 0;
  if (!get_system_uptime(&up)) {
    mlog(MLOG_DEBUG, "%d/%s get system uptime failed.\n", __LINE__, __func__);
    return 0;
  }
  SystemState &st = sys();
  st.up_time.store(up);
  st.sys_reboot_flag.store(1);
  return 1;
}

IOT_API int get_reboot_flag(void) { return sys().sys_reboot_flag.load(); }

}  // extern "C"
