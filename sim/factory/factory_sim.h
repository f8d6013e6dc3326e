// Simulated factory tester: node 0x09 on a real pseudo-terminal linked at
// <root>/dev/ttyHSL3, paced at 115200 baud. It sends the factory table's
// frames to the unit (node 6), checks each answer byte for byte (or the
// silence over its own time-out) and the LED writes in the unit's journal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace factorysim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kTester = 0x09, kUnit = 0x06, kBle = 0x07, kVehicle = 0x08;

// What an answer must be: a frame from `src` with exactly `payload`, any
// payload of `any_len` bytes (>= 0), or silence. With `ranges` the payload is
// little-endian signed 32-bit fields, each within its range.
struct Expect {
  bool silent = false;
  uint8_t src = kUnit;
  Bytes payload;
  int any_len = -1;
  std::vector<std::pair<int64_t, int64_t>> ranges;
};

struct Row {
  std::string name;
  uint16_t id = 0;
  Bytes payload;    // of the request
  Expect expect;
  bool needs_ble = false;  // answered by the BLE MCU through the unit
  enum class Led { kNone, kNet, kGps } led = Led::kNone;
};

struct Values {
  Values();
  // From the bench's scenarios (modem: identity, SIM, cell, position).
  std::string serial = "SKX0E2412000123";
  std::string imei = "866123045678901";
  std::string iccid = "89860121801097564807";
  int csq = 23;
  uint32_t cell_id = 0x0B4C2D1, tac = 0x2A1F;
  int32_t rsrp = -95;
  // The modem's fixed position (degrees), when its scenario makes one up, and
  // the SNRs of the satellites its made-up sentences list.
  bool position = false;
  double lat = 0, lon = 0;
  std::vector<int> snrs{37, 38, 45, 35, 35, 42, 29, 44};
  // The simulated vehicle's GD32 versions and the simulated BLE MCU's answers,
  // their defaults taken from the simulators themselves.
  Bytes gd_app, gd_boot;
  Bytes ble_version, ble_mac, ble_eeprom, ble_connect, ble_acc, ble_charging, ble_voltage;
  // Answers of rows that depend on subsystems the bench may lack; "" keeps
  // the default (no position unless the modem's, zero sensor readings).
  std::map<uint16_t, std::string> overrides;  // id -> "silent" | "*N" | "hex bytes" | "i32 LO..HI ..."
};

// Reads the modem scenario's identity and cell keys into v.
bool load_modem_scenario(const std::string &path, Values &v, std::string *error);
// "key = value" lines: serial, imei, iccid, csq, cell_id, tac, rsrp, gd_app,
// gd_boot, snrs, ble (on|off|auto), timeout_ms, expect.F40A = silent|*N|hex|i32 LO..HI ....
bool load_tester_config(const std::string &path, Values &v, std::string *ble, int *timeout_ms, std::string *error);

// The rows of a full run, in order (factory mode on first, off last).
std::vector<Row> table(const Values &v);

struct RowResult {
  std::string name;
  uint16_t id = 0;
  std::string verdict;  // PASS, FAIL or SKIP
  std::string detail;
  double ms = 0;
};

struct RunSummary {
  std::vector<RowResult> rows;
  int pass = 0, fail = 0, skip = 0;
  double seconds = 0;
  std::string json() const;
};

struct Stats {
  unsigned long frames_in = 0;   // valid frames from the unit
  unsigned long bad_in = 0;      // frames from the unit that failed the check
  unsigned long frames_out = 0;  // frames sent
  unsigned long faults_out = 0;  // faulty sends (garbage, bad CRC, gap, oversize)
};

class FactorySim {
 public:
  struct Options {
    std::string root;
    std::string link = "/dev/ttyHSL3";
    bool pace = true;          // bytes spaced as at 115200 baud
    int timeout_ms = 500;      // the tester's own wait for an answer
    std::string ble = "auto";  // BLE rows: on, off, auto (on when <root>/dev/ttyHSL2 exists)
    Values values;
  };

  explicit FactorySim(Options opt);
  ~FactorySim();
  FactorySim(const FactorySim &) = delete;
  FactorySim &operator=(const FactorySim &) = delete;

  bool start(std::string *error = nullptr);
  void stop();
  std::string link_path() const { return opt_.root + opt_.link; }
  const std::string &slave_path() const { return slave_path_; }

  // Sends a frame from node 9 to node 6 and waits for the frame addressed to
  // node 9 with the same id; empty on time-out.
  Bytes exchange(uint16_t id, const Bytes &payload, int wait_ms);
  Bytes exchange_frame(const Bytes &frame, uint16_t id, int wait_ms);
  // The next frame to node 9 with this id that arrived unasked (or within wait_ms).
  std::optional<Bytes> wait_frame(uint16_t id, int wait_ms);
  // Runs one row / the whole table.
  RowResult run_row(const Row &r);
  RunSummary run(const std::function<void(const RowResult &)> &each = nullptr);
  // Line faults for a few seconds: garbage, bad CRCs, gaps over 100 ms,
  // lengths over 2100, each followed by a good 0xF418 that must be answered.
  std::string soak(int seconds, unsigned seed = 7);

  bool ble_enabled() const;
  Stats stats() const;
  // One control command (status | run | send ID [HEX] | soak S | ble on|off|auto | timeout MS | pace on|off).
  std::string command(const std::string &line);

  // Frame helpers, independent of the unit's code.
  static uint16_t crc16(const uint8_t *data, size_t len);
  static Bytes frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes &payload);
  static std::string hex(const Bytes &b);
  static bool parse_hex(const std::string &text, Bytes &out);

 private:
  void reader_loop();
  void write_bytes(const uint8_t *p, size_t n);
  void send(const Bytes &f);
  size_t journal_size() const;
  std::string check_leds(Row::Led led, size_t journal_from) const;

  Options opt_;
  int master_ = -1, slave_ = -1;
  std::string slave_path_;
  std::atomic<bool> running_{false}, pace_{true};
  std::atomic<int> timeout_ms_{500};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> inbox_;
  Stats stats_;
  std::string ble_mode_;
  std::mutex write_mu_, run_mu_;
  std::thread reader_;
};

}  // namespace factorysim
