// LTE data call on profile 1: bring-up with the APN of the SIM's operator, the
// connection-state and registration handlers, routing and DNS, and the
// once-a-second supervision that re-dials and cycles the radio while it is down.
#include "cellular/lte_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cellular/at_port.h"
#include "cellular/cellular_deps.h"
#include "cellular/lte_handle_internal.h"
#include "config/iot_config.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "iot/ks_network.h"
#include "iot/ks_wwan.h"
#include "platform/platform.h"

namespace cellular {
namespace {

// Keeps one LTE data call up on a single profile. init_lte reads the IMSI, chooses the APN, adds
// the connection handler and starts the call; the handler records the link state and, on connect,
// sets routes and name servers. check_lte_network reads that state at each step and redials or
// cycles the radio while the link is down. reg_cs_ok ties them together: 0 is not registered, 1
// registered with a dial due, 2 dialled, 3 connected. These values are atomics because handlers
// and supervision run on different threads.
constexpr int kProfile = 1;

struct ApnItem {
  const char *key;   // MCC and MNC that begin the IMSI
  const char *apn;
  bool credentials;  // the operator account of the settings "ApnUserName"/"ApnPassword"
  int auth;          // kept with the row; the bring-up does not apply it
};

// Table order decides: the first key that begins the IMSI wins.
constexpr std::array<ApnItem, 18> apn_item{{
    {"46000", "cmnet", false, 0},
    {"46001", "3gnet", false, 0},
    {"46002", "cmnet", false, 0},
    {"46003", "ctnet", true, 3},
    {"46004", "cmiot", false, 0},
    {"46005", "ctlte", true, 3},
    {"46006", "3gnet", false, 0},
    {"46007", "cmnet", false, 0},
    {"46008", "cmnet", false, 0},
    {"46011", "CTNET", true, 3},
    {"46012", "ctnet", true, 3},
    {"46013", "CTNET", true, 3},
    {"23450", "hologram", false, 0},
    {"24042", "internet.lte.cxn", false, 0},
    {"20801", "orange.m2m.spec", false, 0},
    {"20404", "internet4gd.gdsp", false, 0},
    {"23201", "linksnet", false, 0},
    {"46009", "3gnet", false, 0},
}};

constexpr const char *kDefaultApnUser = "ctnet@mycdma.cn";
constexpr const char *kDefaultApnPassword = "pw7x.q2rk";
constexpr int kCredentialSize = 32;

struct LteState {
  std::atomic<int> gLte_Status{0};
  std::atomic<int> reg_cs_ok{0};
  // Supervision steps taken with the link down; its value decides when to redial and when to cycle
  // the radio.
  std::atomic<unsigned> invalid_count{0};
  std::atomic<int> csq_check_count{0};
  // Set through set_dial_mqtt_success and cleared here only by lte_reset_state, so it survives
  // redials. Once set, invalid_count starts over after 600.
  std::atomic<int> lte_dial_success{0};
  std::mutex route_mu;
  // Guarded by route_mu. True once a route add was tried, whatever the tool returned, so that the
  // next setup deletes the default route first.
  bool route_added = false;
  std::atomic<int> redials{0}, radio_toggles{0}, csq_loads{0};
};

core::Instance<LteState> &ls_instance() {
  static auto *i = new core::Instance<LteState>;  // never destroyed, as every module's state
  return *i;
}
LteState &ls() { return ls_instance().get(); }

// init_lte writes an APN only when one of these holds; otherwise the profile keeps the APN it has.
bool activated() { return get_workingMode() == 1 || get_TestMode() == 1; }

// Interface names as the kernel allows them, and nothing a tool could take for
// an option or a second argument.
bool valid_ifname(std::string_view name) {
  // Linux interface names take 16 bytes with the terminator, which leaves 15 characters.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// The address of a storage filled by the data-call library: family word, and
// the raw bytes from byte 8 on. "" when the family is neither IPv4 nor IPv6.
std::string addr_text(const struct sockaddr_storage &ss) {
  // Byte 8 is where sockaddr_in6 keeps its address, but sockaddr_in keeps it at byte 4, so an IPv4
  // address read through a cast to sockaddr_in would come out wrong.
  const auto *raw = reinterpret_cast<const uint8_t *>(&ss) + 8;
  char out[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    in_addr a;
    memcpy(&a, raw, sizeof a);
    if (!inet_ntop(AF_INET, &a, out, sizeof out)) return {};
  } else if (ss.ss_family == AF_INET6) {
    in6_addr a;
    memcpy(&a, raw, sizeof a);
    if (!inet_ntop(AF_INET6, &a, out, sizeof out)) return {};
  } else {
    return {};
  }
  return out;
}

// One address set: the default route through the interface address, and the
// name servers appended to the text written at the end.
void setup_set(const KS_wwan_ip_info_t &set, const char *label, const char *ifname, bool if_ok, std::string &dns,
               bool &route_added) {
  std::string iface = addr_text(set.iface_addr_s);
  plat::console_printf("Interface %s address =%s\n", label, iface.c_str());
  mlog(MLOG_DEBUG, "Interface %s address =%s\n", label, iface.c_str());
  if (!iface.empty() && if_ok) {
    int st = plat::run_tool({"ip", "route", "add", "default", "via", iface, "dev", ifname});
    mlog(MLOG_DEBUG, "ip route add default via %s dev %s: %d\n", iface.c_str(), ifname, st);
    route_added = true;
  }
  std::string p = addr_text(set.dnsp_addr_s);
  plat::console_printf("Primary DNS address  =%s\n", p.c_str());
  mlog(MLOG_DEBUG, "Primary DNS address  =%s\n", p.c_str());
  if (!p.empty()) dns += "nameserver " + p + "\n";
  std::string s = addr_text(set.dnss_addr_s);
  plat::console_printf("Secondary DNS address=%s\n\n", s.c_str());
  mlog(MLOG_DEBUG, "Secondary DNS address=%s\n\n", s.c_str());
  if (!s.empty()) dns += "nameserver " + s + "\n";
}

void redial() {
  providers::session().end();
  release_lte();
  init_lte();
  int one = 1;
  ls().reg_cs_ok.compare_exchange_strong(one, 2);
  plat::console_printf("%d/%s --registered isp success, dial network.\n", __LINE__, "check_lte_network");
  ls().redials++;
}

// Tested by equality on the freshly raised count, so each point fires once per climb. When
// lte_dial_success is 1 the count restarts at 601, which leaves only 300 and 500 in reach.
bool toggle_point(unsigned n) {
  return n == 300 || n == 500 || n == 800 || n == 1100 || n == 1400 || n == 1700;
}

}  // namespace

LteCounters lte_counters() {
  LteState &s = ls();
  LteCounters c{};
  c.gLte_Status = s.gLte_Status;
  c.reg_cs_ok = s.reg_cs_ok;
  c.invalid_count = s.invalid_count;
  c.csq_check_count = s.csq_check_count;
  c.lte_dial_success = s.lte_dial_success;
  uint8 csq = 0;
  get_lte_csq(&csq);
  c.lte_csq = csq;
  {
    std::lock_guard<std::mutex> g(s.route_mu);
    c.route_added = s.route_added;
  }
  c.redials = s.redials;
  c.radio_toggles = s.radio_toggles;
  c.csq_loads = s.csq_loads;
  return c;
}

void lte_reset_state() { ls_instance().renew(); }

}  // namespace cellular

using namespace cellular;

IOT_EXTERN_C_BEGIN

IOT_API void ks_wwan_connstate_cb_func(int profile, E_KS_WWAN_CALL_STATUS_T status, void *) {
  switch (status) {
    case E_KS_WWAN_CALL_STATUS_IDLE:
      ls().gLte_Status = 0;
      mlog(MLOG_DEBUG, "APPS IDLE wwan\n");
      set_sysboot_code(1);
      break;
    case E_KS_WWAN_CALL_STATUS_CONNECTING:
      mlog(MLOG_DEBUG, "APPS connecting wwan...\n");
      break;
    case E_KS_WWAN_CALL_STATUS_CONNECTED:
      // Set before the routes, so that supervision leaves the call alone while the external tools
      // are still running.
      ls().gLte_Status = 1;
      setup_wwan_iproute(profile);
      // 3 replaces a pending 1. After a later drop it asks for no dial, so the next one waits for
      // invalid_count to reach 3 or for a new registration.
      ls().reg_cs_ok = 3;
      mlog(MLOG_DEBUG, "APPS connect wwan done\n");
      break;
    case E_KS_WWAN_CALL_STATUS_DISCONNECTING:
      ls().gLte_Status = 0;
      mlog(MLOG_DEBUG, "APPS disconnect wwan\n");
      break;
    default:
      mlog(MLOG_DEBUG, "APPS connect wwan unkonwn evt\n");
      break;
  }
  mlog(MLOG_DEBUG, "######### APN%d status:%d !  ######\n", profile, int(status));
  plat::console_printf("######### APN%d status:%d !  ######\n", profile, int(status));
}

IOT_API void RegStateHandlerFunc(E_KS_WWAN_NET_REG_STATE_T state) {
  // Masking out bit 2 lets exactly 1 and 5 through: 5 & ~4 is 1, while 2 stays 2 and 4 becomes 0.
  if ((int(state) & ~4) == 1) {
    // The handler does not dial itself; on an activated unit whose link is down, the next
    // supervision step sees the 1 and redials.
    ls().reg_cs_ok = 1;
  } else {
    // Losing the registration also ends the call, which clears gLte_Status and lets supervision
    // start counting.
    ls().reg_cs_ok = 0;
    release_lte();
  }
  plat::console_printf("%d/%s state: %d,\treg_cs_ok:%d \n", __LINE__, __func__, int(state), ls().reg_cs_ok.load());
}

IOT_API void setup_wwan_iproute(int profile) {
  std::array<char, 32> ifname{};
  int r = KS_WWAN_GetDeviceName(profile, ifname.data(), int(ifname.size()));
  ifname.back() = '\0';
  KS_wwan_ip_addr_t addr;
  memset(&addr, 0, sizeof addr);
  int ra = KS_WWAN_GetIPAddr(profile, &addr);
  mlog(MLOG_DEBUG, "%d/%s KS_WWAN_GetDeviceName:%d [%s] KS_WWAN_GetIPAddr:%d\n", __LINE__, __func__, r, ifname.data(),
       ra);
  plat::console_printf("%d/%s device:%d [%s] ipaddr:%d\n", __LINE__, __func__, r, ifname.data(), ra);
  const bool if_ok = r == 0 && valid_ifname(ifname.data());
  if (!if_ok) mlog(MLOG_ERROR, "%d/%s interface name refused, no route set\n", __LINE__, __func__);

  LteState &s = ls();
  std::lock_guard<std::mutex> g(s.route_mu);
  if (s.route_added) {
    plat::run_tool({"ip", "route", "del", "default"});
    s.route_added = false;
  }
  std::string dns;
  if (ra == 0 && addr.v4_valid) setup_set(addr.v4, "IPV4", ifname.data(), if_ok, dns, s.route_added);
  if (ra == 0 && addr.v6_valid) setup_set(addr.v6, "IPV6", ifname.data(), if_ok, dns, s.route_added);
  // Every name server in one write: the IPv6 set no longer replaces the IPv4 one.
  if (!dns.empty() && !plat::write_file("/etc/resolv.conf", dns))
    mlog(MLOG_ERROR, "%d/%s write /etc/resolv.conf failed\n", __LINE__, __func__);
}

IOT_EXTERN_C_END

IOT_API int init_lte_common(void) {
  at_port_init();
  ls().invalid_count = 0;
  // Cleared before the handler is added; the other way round, a registration reported in between
  // would be wiped.
  ls().reg_cs_ok = 0;
  KS_NW_AddRegStateEventHandler(RegStateHandlerFunc);
  return 1;
}

// Runs at bring-up and again from each redial. Only a missing IMSI ends it early; the library
// results are printed and not acted on. A return of 1 therefore says that the start was requested,
// and the connection itself is reported later through the handler.
IOT_API int init_lte(void) {
  load_imei();
  char imsi[20] = {};
  int n = get_imsi(imsi);
  // get_imsi gives 0 or a length above 10, so this only asks whether an IMSI was read.
  if (n <= 4) {
    plat::console_printf("%d/%s --get_imsi:%d/%s failed\n", __LINE__, __func__, n, imsi);
    return 0;
  }
  int r = KS_WWAN_Initialize();
  plat::console_printf("%d/%s KS_WWAN_Initialize:%d\n", __LINE__, __func__, r);

  // Credentials are never printed.
  char apn[20] = {}, user[20] = {}, pwd[20] = {};
  r = KS_WWAN_GetAPN(kProfile, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd);
  apn[sizeof apn - 1] = '\0';
  plat::console_printf("%d/%s KS_WWAN_GetAPN:%d apn[%s]\n", __LINE__, __func__, r, apn);

  if (activated()) {
    for (const ApnItem &row : apn_item) {
      // An IMSI beginning 46011 passes over the rows 46000 to 46008 and stops at the APN CTNET.
      // One that matches no row leaves the APN unchanged.
      if (strncmp(imsi, row.key, strlen(row.key)) != 0) continue;
      // Zero-filled, so rows without credentials hand the library empty strings.
      std::array<char, kCredentialSize> u{}, p{};
      if (row.credentials) {
        iniGetString("IotCfg", "ApnUserName", u.data(), int(u.size()), kDefaultApnUser);
        iniGetString("IotCfg", "ApnPassword", p.data(), int(p.size()), kDefaultApnPassword);
      }
      r = KS_WWAN_SetAPN(kProfile, row.apn, u.data(), p.data());
      plat::console_printf("%d/%s KS_WWAN_SetAPN:%d key[%s] apn[%s]\n", __LINE__, __func__, r, row.key, row.apn);
      p.fill(0);
      break;
    }
  }

  memset(apn, 0, sizeof apn);
  r = KS_WWAN_GetAPN(kProfile, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd);
  apn[sizeof apn - 1] = '\0';
  memset(pwd, 0, sizeof pwd);
  plat::console_printf("%d/%s KS_WWAN_GetAPN:%d apn[%s]\n", __LINE__, __func__, r, apn);

  // Added before the call starts, so that its first state change is not missed.
  KS_WWAN_AddConnStateEventHandler(ks_wwan_connstate_cb_func, nullptr);
  r = KS_WWAN_StartDataCall(kProfile);
  plat::console_printf("%d/%s KS_WWAN_StartDataCall:%d\n", __LINE__, __func__, r);
  return 1;
}

IOT_API int release_lte(void) {
  KS_WWAN_StopDataCall(kProfile);
  // Cleared without waiting for the handler's report, so the getter and supervision see the link
  // down at once.
  ls().gLte_Status = 0;
  mlog(MLOG_TRACE, "%d/%s release data call\n", __LINE__, __func__);
  return 1;
}

IOT_API int lte_connect_ctl(int flag) {
  // Turning the radio on starts no call here: the registration that follows sets reg_cs_ok to 1,
  // and supervision dials.
  if (flag) return network_set_airplane_off();
  init_lte_common();
  release_lte();
  return network_set_airplane_on();
}

namespace {

int radio_cmd(const char *cmd, const char *func) {
  char buf[128] = {};
  if (exec_at(cmd, buf, sizeof buf) <= 0) {
    plat::console_printf("%s exec at failed.\n", func);
    return -1;
  }
  return strstr(buf, "OK") ? 0 : -1;
}

}  // namespace

IOT_API int network_set_airplane_on(void) { return radio_cmd("AT+CFUN=0\r\n", __func__); }
IOT_API int network_set_airplane_off(void) { return radio_cmd("AT+CFUN=1\r\n", __func__); }

// Returns 1 on success, unlike the airplane calls, where success is 0.
IOT_API int lte_restart(void) {
  char buf[128] = {};
  if (exec_at("AT+RESET\r\n", buf, sizeof buf) <= 0) return 0;
  return strstr(buf, "OK") ? 1 : 0;
}

IOT_API int set_dial_mqtt_success(void) {
  ls().lte_dial_success = 1;
  return 1;
}

IOT_API int get_lte_data_status(void) { return ls().gLte_Status.load(); }

IOT_API int check_lte_network(void) {
  LteState &s = ls();
  // Loads the signal quality on every 11th step. It stands before the early returns, so it also
  // runs in factory mode, before activation and while connected.
  if (++s.csq_check_count > 10) {
    s.csq_check_count = 0;
    load_csq();
    s.csq_loads++;
  }
  if (get_factory_mode() == 1) return 0;
  const bool test = get_TestMode() == 1;
  if (get_workingMode() != 1 && !test) {
    plat::console_write(" waiting activity");
    return 0;
  }
  if (test) plat::console_write(" test mode");
  if (s.gLte_Status == 1) {
    s.invalid_count = 0;
    return 0;
  }
  // The count before this step: dials fall at 3, 19, 39, 59 and so on, the first one on the fourth
  // step after the link went down.
  const unsigned c = s.invalid_count;
  bool dial = false;
  if (c != 0) {
    if (c % 5 == 4) plat::console_printf("lte:invalid_count %u\n", c);
    dial = c == 3 || c % 20 == 19;
  }
  // A fresh registration dials at once, even when the count is 0.
  if (s.reg_cs_ok == 1) dial = true;
  if (dial) redial();

  // redial leaves the count alone, so failed dials keep climbing towards the radio cycle.
  const unsigned n = ++s.invalid_count;
  if (toggle_point(n)) {
    plat::console_printf("%d/%s -- airplane on off re init lte \n", __LINE__, __func__);
    // The call is released before the radio goes off. The two pauses hold the supervision step for
    // 7 s on top of the AT exchanges.
    release_lte();
    network_set_airplane_on();
    pause_ms(2000);
    network_set_airplane_off();
    pause_ms(5000);
    s.radio_toggles++;
  }
  // Past the limit the count starts over, and the dial and radio points come round again.
  const unsigned timeout = get_lte_reboot_timeout();
  if (timeout < n)
    s.invalid_count = 0;
  else if (s.lte_dial_success == 1 && n > 600)
    s.invalid_count = 0;
  return 0;
}
