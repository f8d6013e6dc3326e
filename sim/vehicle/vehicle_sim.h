// Simulated vehicle: plays the vehicle MCU (node 8) on a real pseudo-terminal
// linked at <root>/dev/ttyHSL1 and, through it, the motor controller (1), the
// display (3) and batteries 1 to 3 (0x05, 0x15, 0x25).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vehicle/vehicle_boot.h"

namespace vehiclesim {

struct Battery {
  bool present = true;
  bool silent = false;  // fault: stops answering
  uint8_t soc = 80;
  uint16_t voltage = 36500;
  int16_t current = -1200;
  uint16_t temperature = 25;
  uint16_t remaining = 8000;
  uint16_t full = 10000;
  uint8_t charging = 0;
  uint8_t error = 0;
  uint16_t cycles = 120;
  uint16_t last_charge = 3;
  uint8_t health = 98;
  uint16_t standby_time = 600;
  std::string manufacturer = "SIMCELL";
  std::string model = "SB36V14";
  std::array<uint8_t, 4> date{0x18, 0x07, 0x05, 0x00};
  std::string sn = "BMS-SIM-0000000000000001";
  std::array<uint8_t, 4> protocol{1, 0, 0, 0};
  std::array<uint8_t, 4> sw{1, 2, 0, 7};
  std::array<uint8_t, 4> hw{2, 1, 0, 0};
};

struct Scenario {
  uint32_t odo = 123456;
  uint32_t range_raw = 42u * 10000u;  // the unit stores range_raw / 10000
  uint8_t assist = 2;
  uint16_t motor_power = 250;
  uint16_t human_power = 120;
  uint16_t motor_error = 0;
  bool locked = false;
  bool light = false;
  bool power_on = true;
  uint16_t speed = 213;  // 10 bits, as the display status carries it
  uint8_t cadence = 64;
  std::array<Battery, 3> batteries{};
  std::array<uint8_t, 4> motor_sw{3, 1, 4, 1};
  std::array<uint8_t, 4> motor_boot{2, 0, 0, 2};  // byte 0: the bootloader's version
  std::string motor_sn = "MC-SIM-00000000000000042";
  std::string motor_model = "C20";
  std::string motor_branch = "sim-main";
  std::array<uint8_t, 4> display_sw{2, 7, 1, 8};
  std::string display_model = "DC35";
  std::string display_branch = "sim-display";
  std::array<uint8_t, 4> gd_app{1, 0, 0, 5};
  std::array<uint8_t, 4> gd_boot{2, 0, 0, 1};
  uint8_t display_boot = 2;
};

// Sets one scenario key ("odo", "battery2.soc", ...); false for an unknown key or bad value.
bool set_scenario_key(Scenario &s, const std::string &key, const std::string &value);
// Reads "key = value" lines ('#' starts a comment).
bool load_scenario(const std::string &path, Scenario &s, std::string *error);

struct Stats {
  std::map<uint16_t, int> received;  // frames from the unit, by message id
  int bad_frames = 0;                // frames from the unit that failed the check
  int lock_commands = 0;
  int light_commands = 0;
  int power_queries = 0;
  int announcements = 0;
  int last_csq = -1;
  int last_snr = -1;
  std::vector<std::vector<uint8_t>> last_frames;  // the most recent frames from the unit
};

class VehicleSim {
 public:
  struct Options {
    std::string root;             // sandbox root; the pty is linked at <root>/dev/ttyHSL1
    std::string link = "/dev/ttyHSL1";
    Scenario scenario;
    bool pace = false;            // bytes spaced as at 38400 baud
    int split_gap_ms = 2500;      // gap inside a split frame
    int announce_period_ms = 1000;
    int boot_ready_ms = 100;      // a bootloader's time to be ready after `20 00`
    unsigned seed = 1;
  };

  explicit VehicleSim(Options opt);
  ~VehicleSim();
  VehicleSim(const VehicleSim &) = delete;
  VehicleSim &operator=(const VehicleSim &) = delete;

  bool start(std::string *error = nullptr);
  void stop();
  const std::string &slave_path() const { return slave_path_; }
  std::string link_path() const;

  // Faults.
  void set_silence(bool on) { silence_ = on; }
  void set_garbage(bool on) { garbage_ = on; }
  void set_bad_crc(bool on) { bad_crc_ = on; }
  void set_split(bool on) { split_ = on; }
  void set_pace(bool on) { pace_ = on; }
  void set_battery_silent(int battery, bool on);  // 1..3
  // The vehicle's power state (the BLE MCU's key line switches it on a real bike).
  void set_power(bool on);
  // The key line from the BLE MCU: a press (1 after 0) toggles the power and
  // the vehicle announces the new state; the release changes nothing. While
  // the line is held the motor controllers stay powered whatever that state.
  void key_line(bool pressed);
  bool key_line_held() const { return key_held_; }
  int key_presses() const { return key_presses_; }
  // Sends a frame from one of the vehicle's nodes to the unit (node 6).
  void send_to_unit(uint8_t src, uint16_t id, const std::vector<uint8_t> &payload);

  // The bootloaders of nodes 1, 3 and 8 ("boot ..." commands).
  Bootloaders &bootloaders() { return boot_; }

  Scenario scenario() const;
  void update(const std::function<void(Scenario &)> &fn);
  Stats stats() const;
  void clear_stats();

  // The flashing tool (node 0xAA) sending a library file to the unit over the
  // link: 0x20, 0x08 chunks (waiting for status 2 at each 2048-byte boundary),
  // 0x10, 0x40; every reply checked. Progress lines go to `line`; returns the
  // result line ("ok ..." or "error ..."). The image is the file and its
  // CRC-32/MPEG-2, as the unit checks it.
  std::string libsend(const std::string &file, size_t chunk, const std::function<void(const std::string &)> &line);

  // One control command ("power on", "fault garbage on", "set odo 5", "status", ...).
  std::string command(const std::string &line);

  // Frame helpers shared with tests (independent of the unit's own code).
  static uint16_t crc16(const uint8_t *data, size_t len);
  static std::vector<uint8_t> frame(uint8_t dst, uint8_t src, uint16_t id, const std::vector<uint8_t> &payload);

 private:
  void reader_loop();
  void announcer_loop();
  void handle(const std::vector<uint8_t> &f);
  void answer(const std::vector<uint8_t> &query, const std::vector<uint8_t> &payload);
  void send(std::vector<uint8_t> f);
  void write_bytes(const uint8_t *p, size_t n);
  void announce_power();
  std::string status_line() const;
  std::string send_errors(const std::vector<std::string> &codes);
  int received_total() const;

  // Replies of the unit to the flashing tool (frames to node 0xAA).
  bool wait_tool_reply(uint8_t &status, int timeout_ms);
  std::mutex tool_mu_;
  std::condition_variable tool_cv_;
  std::vector<std::vector<uint8_t>> tool_replies_;
  std::atomic<uint64_t> bytes_out_{0}, bytes_in_{0};  // on the wire, both ways

  Options opt_;
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::atomic<bool> running_{false};
  std::atomic<bool> silence_{false}, garbage_{false}, bad_crc_{false}, split_{false}, pace_{false};
  std::atomic<bool> key_held_{false};
  std::atomic<int> key_presses_{0};
  mutable std::mutex mu_;  // scenario and stats
  Scenario sc_;
  Stats stats_;
  std::mutex write_mu_;
  unsigned rng_;
  std::thread reader_, announcer_;
  Bootloaders boot_;
};

}  // namespace vehiclesim
