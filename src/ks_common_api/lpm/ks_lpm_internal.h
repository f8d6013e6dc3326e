// Low-power API internals tests reach.
#pragma once

namespace ks {
// Ends the wake-up monitor (if running) and closes the pipe; returns once the
// thread has left.
void lpm_stop();
bool lpm_monitor_running();
}  // namespace ks
