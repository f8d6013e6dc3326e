/*
 * Holds four replaceable function pointers that start at the real subsystem functions. Each is
 * atomic on its own, so a table copied by env() while set_env() runs can mix old and new entries.
 */
#include "peripherals/peripherals_env.h"

#include <atomic>

#include "peripherals/peripherals_deps.h"

namespace periph {
namespace {
std::atomic<int (*)(void)> g_ota{get_ota_mode};
std::atomic<int (*)(void)> g_factory{get_factory_mode};
std::atomic<uint8 *(*)(uint8 *)> g_csq{get_lte_csq};
std::atomic<int (*)(struct gps_info_t *)> g_gps{iot_get_gps_info};
}  // namespace

Env env() { return Env{g_ota.load(), g_factory.load(), g_csq.load(), g_gps.load()}; }

void set_env(const Env &e) {
  g_ota.store(e.ota_mode);
  g_factory.store(e.factory_mode);
  g_csq.store(e.lte_csq);
  g_gps.store(e.gps_info);
}

void reset_env() { set_env(Env{get_ota_mode, get_factory_mode, get_lte_csq, iot_get_gps_info}); }

}  // namespace periph
