// The cloud session's calls into other subsystems, replaceable by tests.
#include "cloud/cloud_deps.h"

#include <atomic>

namespace cloud {
namespace {
// Hands callers a table of function pointers: ext() returns the one last stored in g_ops, or the
// real functions while that is null. Only the pointer is stored, so a replacement table must
// outlive its use.
const ExternalOps kReal = real_external_ops();
std::atomic<const ExternalOps *> g_ops{nullptr};
}  // namespace

ExternalOps real_external_ops() {
  return ExternalOps{::get_lte_data_status,      ::release_lte,      ::network_set_airplane_on,
                     ::network_set_airplane_off, ::set_dial_mqtt_success, ::set_sysboot_code,
                     ::get_ctrl_ecu_info,        ::get_ctrl_lock_info,    ::get_ctrl_light_info};
}

const ExternalOps &ext() {
  const ExternalOps *p = g_ops.load();
  return p ? *p : kReal;
}

void set_external_ops_for_tests(const ExternalOps *ops) { g_ops.store(ops); }
}  // namespace cloud
