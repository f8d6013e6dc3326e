// The flight recorder: the last frames the unit exchanged, in a ring file of
// fixed size (format in trace_format.h). Off until open(); every tap costs
// one atomic load while it is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/trace_format.h"

namespace trace {

// The ring's place under the root ("/iot/log/iot.trace" on the module).
constexpr const char *kRingPath = "/iot/log/iot.trace";
// "TraceSize" in KiB when the setting is missing. The bench keeps a deep
// ring; the module's default stays well inside the 5 MiB the log store keeps
// free on its small flash (see docs/recorder.md).
constexpr int kMaxSizeKiB = 65536;
#ifdef IOT_PLATFORM_DEVICE
constexpr int kDefaultSizeKiB = 256;
#else
constexpr int kDefaultSizeKiB = 1024;
#endif

// How records reach the file: mapped (encoded straight into the page cache,
// no system call) or one pwrite each. The module's flash file system takes
// space at every write-back of a mapped page and refuses it with SIGBUS when
// full, whatever was reserved, so there each record is one write (about
// 1.5 us, at the few records a second the unit writes); the bench maps it.
#ifdef IOT_PLATFORM_DEVICE
constexpr bool kMappedByDefault = false;
#else
constexpr bool kMappedByDefault = true;
#endif

// Opens (or creates) the ring at path with exactly bytes bytes (0 closes it
// and records nothing). An existing ring of the same size goes on after its
// newest record; any other file there is started afresh. Mapped only when the
// file's blocks could be reserved. False with why.
bool open(const std::string &path, size_t bytes, std::string *why = nullptr, bool mapped = kMappedByDefault);
void close();
bool enabled();
// Writes the file system's copy out (called at restart and power-off events).
void flush();

void record(Source s, Dir d, const void *data, size_t n, std::string_view note = {}, uint16_t flags = 0);
inline void record(Source s, Dir d, std::string_view text, std::string_view note = {}, uint16_t flags = 0) {
  record(s, d, text.data(), text.size(), note, flags);
}

}  // namespace trace
