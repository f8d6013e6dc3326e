// Simulated bootloaders of the motor controller (C20 or CW40 at node 1), the
// display DC35 (node 3) and the vehicle MCU GD32 (node 8), with their flash.
// Model: docs/vehicle-bootloaders.md.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vehiclesim {

class Bootloaders {
 public:
  using Reply = std::function<void(const std::vector<uint8_t> &query, const std::vector<uint8_t> &payload)>;

  // Boot version answers per node (byte 0 is the version), and which controller sits at node 1.
  struct Versions {
    std::array<uint8_t, 4> motor{2, 0, 0, 2}, display{2, 0, 0, 1}, gd32{2, 0, 0, 1};
    bool cw40 = false;
  };

  Bootloaders();
  // True when the frame belongs to a bootloader (messages 3, 7 and 0xFF12 to
  // nodes 1, 3, 8); answers through reply unless a fault keeps it silent.
  bool handle(const std::vector<uint8_t> &frame, const Versions &v, const Reply &reply);
  // Counts a frame that is not a bootloader's: a poll while an update runs.
  void note_other_frame();
  // "boot ..." control commands (the words after "boot"); "ok ..." or "error ...".
  std::string command(const std::vector<std::string> &words);

  // The node's flash in HEX file order (C20 words high byte first).
  std::vector<uint8_t> flash(uint8_t node, bool cw40) const;
  int writes(uint8_t node) const;
  // How long a node takes to be ready after `20 00` (a test running the unit
  // on a shorter time scale shortens it alike).
  void set_ready_ms(int ms) { ready_ms_ = ms; }

 private:
  struct Layout;
  struct Node {
    bool boot_mode = false;
    int64_t ready_at_ms = 0;
    bool verified = false;
    bool silent = false;
    int busy = 0;             // fault: state 1 for this many tries of each message
    int lose = 0;             // fault: replies still to drop
    long corrupt_at = -1;     // fault: flash offset spoiled by the next write covering it
    int cut_after = 0;        // fault: the power goes off at this write (unanswered)
    std::string last_key;     // the message being retried
    int tries = 0;
    int writes = 0;
    std::vector<uint8_t> flash;  // bytes; C20: words, low byte first
  };
  Node &node_for(uint8_t node, bool cw40);
  const Node *find(uint8_t node, bool cw40) const;
  static const Layout &layout(uint8_t node, bool cw40);
  std::vector<uint8_t> boot_message(Node &n, const Layout &l, const uint8_t *p, size_t len, bool &answer);
  bool crc_ok(const Node &n, const Layout &l) const;

  mutable std::mutex mu_;
  std::map<int, Node> nodes_;  // key: node, or 0x101 for CW40
  bool powered_ = true;
  std::atomic<int> ready_ms_{100};
  int boot_frames_ = 0;     // bootloader messages received
  int other_in_update_ = 0;  // other frames while a node was in its bootloader
};

}  // namespace vehiclesim
