// Online status (data-call address, MQTT session) and the boot-code flags.
#include <atomic>
#include <cstring>

#include "cellular/lte_handle.h"
#include "cellular/lte_handle_internal.h"
#include "core/instance.h"
#include "core/providers.h"
#include "iot/ks_wwan.h"
#include "platform/platform.h"

namespace cellular {
namespace {

// Reports whether the unit is online and keeps the boot-code flags in one atomic byte. The status
// functions ask the data call and the MQTT client afresh on each call, so only the flags last
// between calls.
struct OnlineState {
  std::atomic<uint8_t> st_boot_code{0};
};

core::Instance<OnlineState> &os_instance() {
  static auto *i = new core::Instance<OnlineState>;  // never destroyed, as every module's state
  return *i;
}
OnlineState &os() { return os_instance().get(); }

bool wan_ipv4_present() {
  KS_wwan_ip_addr_t addr;
  memset(&addr, 0, sizeof addr);
  return KS_WWAN_GetIPAddr(1, &addr) == 0 && addr.v4_valid == 1;
}

}  // namespace

uint8_t sysboot_code() { return os().st_boot_code.load(); }
void online_reset_state() { os_instance().renew(); }

}  // namespace cellular

using namespace cellular;

IOT_API int get_iot_online_status(void) {
  if (!wan_ipv4_present()) plat::console_write("WanIP_Failed \r");
  if (!providers::session().connected()) {
    plat::console_write("MQTT_Connected_Failed \r");
    return 0;
  }
  if (!providers::session().subscribed()) {
    plat::console_write("Sub_Failed \r");
    return 0;
  }
  return 1;
}

IOT_API int check_iot_online(char *text) {
  if (!text) return 0;
  strcat(text, wan_ipv4_present() ? "WanIP_OK;" : "WanIP_Failed;");
  strcat(text, providers::session().connected() && providers::session().subscribed() ? "MQTT_OK" : "MQTT_Failed");
  return 1;
}

// The flags add up: codes 0 and 1 together give 0x03, and other codes change nothing.
IOT_API int set_sysboot_code(int code) {
  if (code == 0)
    os().st_boot_code.fetch_or(0x01);
  else if (code == 1)
    os().st_boot_code.fetch_or(0x02);
  return 1;
}

IOT_API int report_sysboot_code_to_server(void) { return 1; }

IOT_API void check_delay(void) { plat::sleep_ms(100); }

IOT_API void rtn_2_zero(char *text) {
  if (!text) return;
  // Without a line end strcspn gives the full length, and the terminator is written over itself.
  text[strcspn(text, "\r\n")] = '\0';
}
