// Test hook of the data-call stand-in: a library may deliver a call's events
// while the start or stop request is still in progress.
#pragma once

#include <functional>

namespace dsisim {

// Runs inside every dsi_start_data_call / dsi_stop_data_call, after the
// modem accepted the request and before the call returns; empty: none.
void set_request_hook(std::function<void()> fn);

}  // namespace dsisim
