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
