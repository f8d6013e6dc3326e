// What the module's power-management side does to a unit on the bench: wake-up
// events into the root's pipe, the USB cable and the OTG driver's wake source in
// the root's sysfs, and the unit's timers fired through its launcher.
#pragma once

#include <string>

namespace powerctl {

// The launcher's control socket of a root (iotsvr --lpm).
std::string socket_path(const std::string &root);

// Each gives "" when done, else one line saying what was wrong.
// Writes the event number (0 to 9999, one read of the unit) into the pipe;
// refused when nothing stands there but a FIFO or no unit reads it.
std::string send_event(const std::string &root, int event);
// The cable present (1) or absent (0) in "usb/online".
std::string set_usb(const std::string &root, bool present);
// The sixth field of the "msm_otg" line of the wakeup sources.
std::string set_otg_count(const std::string &root, int count);
// Asks the unit to fire its timers now; *reply is the unit's answer.
std::string fire_timers(const std::string &root, std::string *reply);
// The machine's state as the unit reports it.
std::string lpm_status(const std::string &root, std::string *reply);

}  // namespace powerctl
