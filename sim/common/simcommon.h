// Shared plumbing of the serial-peer simulators: the pseudo-terminal the unit
// opens through a link, and writing to its master at the line's byte rate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simcommon {

// Opens a raw pty, keeps one slave descriptor open (so the line stays up while
// the unit reopens it), makes the master non-blocking and points `link` at the
// slave, creating its folders. Descriptors land in master/slave as soon as they
// exist so the caller's stop() closes them on failure too. On failure returns
// false with "<step>: <errno text>" in *error.
bool open_linked_pty(const std::string &link, int &master, int &slave, std::string &slave_path,
                     std::string *error);

// Removes `link` only while it still points at our slave: another instance may own it now.
void remove_own_link(const std::string &link, const std::string &slave_path);

// Writes all n bytes at once, retrying after retry_us while the pty is full;
// gives up on another error or once running turns false.
void write_all(int fd, const uint8_t *p, size_t n, const std::atomic<bool> &running, unsigned retry_us);

// Writes one byte every byte_ns on an absolute schedule, so pauses do not add up.
void write_paced(int fd, const uint8_t *p, size_t n, long byte_ns, const std::atomic<bool> &running,
                 unsigned retry_us);

// Nanoseconds a byte takes on a line at `baud` with 10 bits per byte.
constexpr long byte_ns_at(long baud) { return 1000000000L / (baud / 10); }

// Line faults a simulator can switch on for the frames it sends.
struct LineFaults {
  bool garbage = false;  // 1 to 8 junk bytes before the frame
  bool bad_crc = false;  // one CRC byte flipped
  bool split = false;    // the two halves split_gap_ms apart
  int split_gap_ms = 0;
};

// Writes one frame through `write` with the faults asked for; rng feeds the junk.
void send_frame(std::vector<uint8_t> f, const LineFaults &faults, unsigned &rng, const std::atomic<bool> &running,
                const std::function<void(const uint8_t *, size_t)> &write);

}  // namespace simcommon
