// Shared fixture of the vehicle-link tests: a device table that records what
// goes out, controllable mode flags, and a pseudo-terminal standing in for the
// vehicle MCU whose far end the test drives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace periph_test {

using Bytes = std::vector<uint8_t>;

// Mode flags and values the link reads from other subsystems (set through
// the link's environment table).
extern std::atomic<int> g_ota_mode;
extern std::atomic<int> g_factory_mode;
extern std::atomic<int> g_csq;
extern std::atomic<int> g_snr;  // < 0: no position

// Everything sent through the device table and the BLE side.
struct Outbox {
  std::mutex mu;
  std::vector<Bytes> vehicle;    // dev_send_to_GD32
  std::vector<Bytes> ble;        // dev_send_to_bluetooth
  std::vector<Bytes> app;        // translated frames for the phone app
  std::vector<int> key_line;     // set_power_key_line arguments
  void clear();
  std::vector<Bytes> vehicle_frames();
  std::vector<Bytes> app_frames();
  std::vector<int> key_lines();
};
Outbox &outbox();

// Registers the recording device table (once per process) and the BLE side.
void install_device_table();
// Where the table's MQTT posts go (nullptr: nowhere, result 0).
void set_mqtt_post_hook(int (*hook)(char *topic, char *data, int len));

Bytes hex(const std::string &text);  // "02 08 06" -> bytes
std::string to_hex(const Bytes &b);
Bytes frame(uint8_t dst, uint8_t src, uint16_t id, const Bytes &payload);  // with CRC (independent code)

// A pseudo-terminal linked at <root>/dev/ttyHSL1 (or another port's device);
// the test holds the master.
class VehiclePty {
 public:
  explicit VehiclePty(const std::string &root, const char *device = "/dev/ttyHSL1");
  ~VehiclePty();
  int master() const { return master_; }
  void write(const Bytes &b);
  Bytes read_available(int wait_ms);  // what the unit wrote
 private:
  int master_ = -1;
  int slave_ = -1;
};

// Answers requests: reads frames the unit writes on the pty and hands the
// frames its rule returns straight to the link's router (dev_GD32_recv_handler).
class Responder {
 public:
  using Rule = std::function<std::vector<Bytes>(const Bytes &request)>;
  Responder(VehiclePty &pty, Rule rule);
  ~Responder();
  std::vector<Bytes> requests();

 private:
  VehiclePty &pty_;
  Rule rule_;
  std::atomic<bool> run_{true};
  std::mutex mu_;
  std::vector<Bytes> requests_;
  std::thread th_;
};

// Per-test base: sandbox, reset module state, short waits, recording table.
// The time scale of these tests: the links' 2 s waits last 200 ms, a poll gap 30 ms.
constexpr double kLinkScale = 10;

class PeriphTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<testsupport::Sandbox> sb_;
};

}  // namespace periph_test
