// Low-power API internals tests reach.
#pragma once

#include <cstddef>

namespace ks {
// Ends the wake-up monitor (if running) and closes the pipe; returns once the
// thread has left.
void lpm_stop();
bool lpm_monitor_running();
// The wake-up event a message of the pipe names (its first 4 bytes as
// decimal text), or 0 when it names none.
int lpm_wake_id(const char *buf, size_t n);
}  // namespace ks
