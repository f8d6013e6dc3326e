// Internals of the shared utilities, for the core's own files and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace core {

// Process id of the first process whose command name (/proc/<pid>/comm) is
// exactly `name` (names longer than the kernel's 15-character comm match on
// their first 15 characters); -1 when there is none.
int find_process_id(std::string_view name);

// Uptime recorded by set_reboot_flag().
int64_t reboot_up_time();

// Replaces the modem AT port for the reboot and power-off fallbacks (nullptr = exec_at).
void set_at_sender_for_tests(std::function<int(const char *cmd)> sender);

// Stops the endless power-off helper thread, if one runs (returns once it
// has ended, after its current wait), then builds a fresh system-control state
// (reboot flag, recorded uptime, AT hook).
void system_reset_for_tests();

}  // namespace core
