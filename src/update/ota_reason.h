// Why an update failed, for the one line each update writes to the hour log.
// Kept per thread: every update runs on the cloud receive thread from request
// to answer; the first reason set is the cause, later ones are consequences.
#pragma once

#include <string>

namespace ota {

void set_reason(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The reason set since the last call, then forgotten ("" when none).
std::string take_reason();

}  // namespace ota
