// Internals of the logs and the log store, for the core's own files and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace core {

inline constexpr const char *kLogRoot = "/iot/log";
inline constexpr int64_t kLogFreeSpaceMin = 5242880;  // 5 MiB on "/"
inline constexpr int kDiskCheckEvery = 60;            // check on the 61st cycle

// Levels and output types as at load; disk-check counter 0; no free-space hook.
void log_reset_for_tests();
void logstore_reset_for_tests();  // a fresh store state (part of the above)

// Replaces the statfs reading of the free-space guard (nullptr = real reading).
void set_free_space_source_for_tests(std::function<int64_t()> source);

int disk_check_counter();

// Service path of the hour file an entry written at `t` goes to.
std::string log_hour_file(time_t t);

}  // namespace core
