// The service process's one connection to the simulated modem, shared by the
// QMI, DSI and location stand-ins. Requests wait for their response on the
// caller's thread; indications run on one dispatcher thread per library
// ("qmi", "dsi", "loc"), as the platform libraries call back on threads of
// their own. A callback may itself send requests: responses are read by a
// separate reader thread.
#pragma once

#include <functional>
#include <string>

#include "qmi/modem_wire.h"

namespace qmisim {

using modemwire::Msg;

enum class CallResult { Ok, NoModem, Lost, Timeout };

// Socket of the simulated modem under the sandbox root.
std::string socket_path();

// Sends req (kind Q; seq is filled in) and waits up to timeout_ms for the response.
CallResult call(Msg req, Msg &resp, int timeout_ms);

// Indications whose verb begins with prefix run fn on the dispatcher `lib`.
// When the connection is lost every subscriber gets a message with verb "link.lost".
void subscribe(const std::string &prefix, const std::string &lib, std::function<void(const Msg &)> fn);
void post(const std::string &lib, std::function<void()> fn);
bool on_dispatcher(const std::string &lib);

// Tests: drops the connection silently, discards queued events, waits until no
// callback runs, then clears the QMI clients, DSI handles and location clients.
void reset_for_tests();

// Component resets run by reset_for_tests (defined by each stand-in).
void qmi_reset_for_tests();
void dsi_reset_for_tests();
void loc_reset_for_tests();

}  // namespace qmisim
