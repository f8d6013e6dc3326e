// Simulated BLE MCU (node 7) on a pseudo-terminal linked at <root>/dev/ttyHSL2.
// It measures the backup battery, reports the main battery, drives the key
// line, keeps the watchdog, and relays the phone app (node 4) to the unit.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/ble_dfu.h"

namespace blesim {

// One time-stamped record of what the unit sent (or the watchdog did).
struct Record {
  int64_t t_ms;      // simulated clock since start
  std::string kind;  // "key", "caret", "package", "frame", "bad", "expired"
  uint8_t cmd = 0;   // caret command or key-line value
  uint8_t sub = 0;   // watchdog sub-command
  uint16_t value = 0;
  std::vector<uint8_t> bytes;
};

class BleSim {
 public:
  struct Options {
    std::string root;
    std::string link = "/dev/ttyHSL2";
    bool pace = false;            // bytes spaced as at 38400 baud
    bool silent_ack = false;      // no acknowledge of the low-power notice
    double clock_scale = 1.0;     // simulated seconds per real second
    int split_gap_ms = 2500;
    uint16_t voltage_mv = 4000;
    bool main_battery = true;
    std::array<uint8_t, 4> version{2, 0, 1, 3};
    std::array<uint8_t, 6> mac{0xC0, 0x11, 0x22, 0x33, 0x44, 0x55};
    unsigned seed = 1;
  };

  explicit BleSim(Options opt);
  ~BleSim();
  BleSim(const BleSim &) = delete;
  BleSim &operator=(const BleSim &) = delete;

  bool start(std::string *error = nullptr);
  void stop();
  std::string link_path() const;
  const std::string &slave_path() const { return slave_path_; }

  // Where the key line goes (the simulated vehicle): value 1 pressed, 0 released.
  void on_key_line(std::function<void(bool pressed)> fn);

  // State and faults.
  void set_main_battery(bool present) { main_battery_ = present; }
  void set_voltage(uint16_t mv) { voltage_ = mv; }
  void set_silent_ack(bool on) { silent_ack_ = on; }
  void set_silence(bool on) { silence_ = on; }
  void set_garbage(bool on) { garbage_ = on; }
  void set_bad_crc(bool on) { bad_crc_ = on; }
  void set_forged(bool on) { forged_ = on; }
  void set_split(bool on) { split_ = on; }
  void set_pace(bool on) { pace_ = on; }
  // The chip restarts into its bootloader on 54 01 but its answer is lost.
  void set_lost_switch_reply(bool on) { lost_switch_reply_ = on; }

  // The BLE chip: its application (caret commands) or its DFU bootloader.
  enum class Mode { kApplication, kBootloader };
  Mode mode() const { return boot_.load() ? Mode::kBootloader : Mode::kApplication; }
  void set_mode(Mode m) { boot_ = m == Mode::kBootloader; }
  DfuTarget &dfu() { return dfu_; }
  // Bytes on the line while in the bootloader, both ways (the wire-time floor).
  uint64_t dfu_bytes_in() const { return dfu_in_.load(); }
  uint64_t dfu_bytes_out() const { return dfu_out_.load(); }
  void clear_dfu_counts() { dfu_in_ = 0; dfu_out_ = 0; }

  // Plays the app: sends a frame from node 4 and waits for the package whose
  // frame carries the same message id back (empty on time-out).
  std::vector<uint8_t> app_request(uint8_t dst, uint16_t id, const std::vector<uint8_t> &payload, int wait_ms);
  // Sends raw bytes as they are (tests of broken input).
  void send_raw(const std::vector<uint8_t> &bytes);

  std::vector<Record> records() const;
  void clear_records();
  int key_line() const { return key_line_; }
  bool watchdog_armed() const;
  int watchdog_expiries() const;
  int64_t now_ms() const;  // simulated clock

  // One control command ("status", "main off", "app imei", ...); one JSON line back.
  std::string command(const std::string &line);

  static uint16_t crc16(const uint8_t *data, size_t len);  // CRC-16/CCITT-FALSE
  static uint16_t crc_arc(const uint8_t *data, size_t len);
  static std::vector<uint8_t> frame(uint8_t dst, uint8_t src, uint16_t id, const std::vector<uint8_t> &payload);
  // JSON line of a received package's frame.
  static std::string frame_json(const std::vector<uint8_t> &frame);

 private:
  void reader_loop();
  void watchdog_loop();
  void handle_frame(const std::vector<uint8_t> &f);
  void handle_caret(const std::vector<uint8_t> &f);
  void handle_package(const std::vector<uint8_t> &p);
  void handle_dfu(const std::vector<uint8_t> &req, size_t wire_bytes);
  std::string dfu_command(const std::vector<std::string> &w);
  void send(std::vector<uint8_t> f);
  void write_bytes(const uint8_t *p, size_t n);
  void record(Record r);
  std::string status_json() const;
  std::string app_command(const std::vector<std::string> &w);

  Options opt_;
  int master_ = -1, slave_ = -1;
  std::string slave_path_;
  std::atomic<bool> running_{false};
  std::atomic<bool> main_battery_{true}, silent_ack_{false}, silence_{false}, garbage_{false}, bad_crc_{false},
      forged_{false}, split_{false}, pace_{false};
  std::atomic<uint16_t> voltage_{4000};
  std::atomic<bool> boot_{false}, lost_switch_reply_{false};
  std::atomic<uint64_t> dfu_in_{0}, dfu_out_{0};
  DfuTarget dfu_;
  std::atomic<int> key_line_{0};
  std::atomic<int> polls_{0};  // the unit's backup-battery polls (0xF402, 0xF404 from node 6)
  std::function<void(bool)> key_cb_;
  std::chrono::steady_clock::time_point t0_;

  mutable std::mutex mu_;  // records, watchdog, app answers
  std::condition_variable answer_cv_;
  std::vector<Record> records_;
  std::deque<std::vector<uint8_t>> answers_;  // frames of packages for the app
  bool wd_armed_ = false;
  int wd_timeout_s_ = 60;
  int64_t wd_last_feed_ms_ = 0;
  int wd_expiries_ = 0;
  int bad_packages_ = 0;

  std::mutex write_mu_;
  unsigned rng_;
  std::thread reader_, watchdog_;
};

}  // namespace blesim
