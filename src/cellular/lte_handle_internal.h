// Internals of the cellular module shared by its files and its tests (not exported).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cellular {

// ---- waits ----
// Every pause of the module (radio toggles, NV re-reads, the SNTP pass pause)
// goes through here; tests replace it so that nothing waits out real periods.
void pause_ms(int ms);
void set_sleep_for_tests(std::function<void(int ms)> fn);  // nullptr = plat::sleep_ms

// ---- SNTP ----
constexpr uint16_t kSntpPort = 123;
constexpr uint32_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970
// Server list from the "NtpServers" setting (comma-separated).
std::vector<std::string> sntp_servers();
// One pass over the list: 1 at the first server that set the clock.
int sntp_pass();
void sntp_set_port_for_tests(uint16_t port);      // 0 = kSntpPort
// Stops the loop load_sntp started, waiting at most bound_ms; true when it is gone.
bool sntp_stop(int bound_ms = 5000);
// The earliest time a reply may set (the build's day, seconds since 1970).
int64_t sntp_earliest_time();
// The checks of a server's reply (its first 48 bytes) against the request it
// answers: kOk with the time it names, offset hours added, in t; otherwise
// why it is refused. n is the bytes received; a short reply is refused.
struct SntpVerdict {
  enum Kind { kOk, kShort, kMode, kRefused } kind = kShort;
  const char *why = "";
  int64_t t = 0;
};
SntpVerdict sntp_check_reply(const uint8_t *reply, size_t n, const uint8_t *request, int offset);

// ---- boot code ----
uint8_t sysboot_code();

// ---- supervision (lte_handle.cpp) ----
struct LteCounters {
  int gLte_Status;
  int reg_cs_ok;
  unsigned invalid_count;
  int csq_check_count;
  int lte_dial_success;
  uint8_t lte_csq;
  bool route_added;
  int redials;         // re-dials done by the supervision
  int radio_toggles;   // radio off/on cycles done by the supervision
  int csq_loads;       // load_csq runs by the supervision
};
LteCounters lte_counters();

// Resets the whole module's state (supervision, SNTP hooks, boot code, NV thread).
void reset_for_tests();

// ---- per-file resets ----
void lte_reset_state();
void sntp_reset_state();
void online_reset_state();
void info_reset_state();
void nv_reset_state();  // stops a running check (bounded)
bool nv_check_running();

}  // namespace cellular
