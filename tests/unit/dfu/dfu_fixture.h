// DFU tests: packages written with libzip into the sandbox, the simulated BLE
// MCU in its bootloader on the BLE port, waits shortened by the time scale.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ble/ble_sim.h"
#include "support/sandbox.h"
#include "update/dfu/dfu.h"

namespace dfu_test {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip archive of the entries (name, content) and returns its path.
std::string write_zip(const std::string &path, const Entries &entries);
std::string read_file(const std::string &path);
std::string read_zip_entry(const std::string &zip, const std::string &name);
Bytes pattern(size_t n, unsigned seed);
std::string text(const Bytes &b);
std::string app_manifest(const char *bin = "app.bin", const char *dat = "app.dat");

class DfuSimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the transport on the simulator's port; 0 on success.
  int open_port();
  int send(const std::string &pkg);
  std::unique_ptr<testsupport::Sandbox> sb_;
  std::unique_ptr<blesim::BleSim> sim_;
  uart_drv_t uart_{"ttyHSL2", -1};
};

}  // namespace dfu_test
