// The boot switch and the DFU entry point with the BLE link running in
// process, against the simulated BLE MCU (application, bootloader) on a real
// pseudo-terminal; waits at the time scale 20.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ble/ble_sim.h"
#include "core/iot_log.h"
#include "iot/iotsdk.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "unit/dfu/dfu_fixture.h"
#include "unit/peripherals/periph_fixture.h"
#include "update/dfu/dfu.h"
#include "update/dfu_uart.h"

using namespace periph_test;
using namespace std::chrono_literals;
using Fault = blesim::DfuTarget::Fault;

namespace {
constexpr double kScale = 20.0;
}

class BleDfuTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    static dev_opencpu_t table{};
    table.write_data_to_bluetooth = write_data_to_bluetooth;
    dev_opencpu_unregister();
    dev_opencpu_register(&table);
    ble_link::reset_for_tests();
    blesim::BleSim::Options bo;
    bo.root = sb_->root();
    ble_ = std::make_unique<blesim::BleSim>(bo);
    std::string err;
    ASSERT_TRUE(ble_->start(&err)) << err;
    ASSERT_EQ(1, init_mcu_usart());
    ble_recv_thread_create();
    ble_read_thread_create();
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
    plat::set_time_scale(kScale);
    iot_log_init(MLOG_TRACE, 1);  // the SDK log on the console, where the test reads it
    dfu::reset_for_tests();
    pkg_ = dfu_test::write_zip(sb_->root() + "/tmp/app.zip", {{"manifest.json", dfu_test::app_manifest()},
                                                             {"app.dat", dfu_test::text(dat_)},
                                                             {"app.bin", dfu_test::text(bin_)}});
  }
  void TearDown() override {
    plat::set_time_scale(1.0);
    CloseDfuCom();
    ble_read_thread_destroy();
    CloseMCUCom();
    ble_.reset();
    PeriphTest::TearDown();
  }
  bool app_answers() {
    for (int i = 0; i < 3; ++i)
      if (!ble_->app_request(6, 0xF418, {}, 1500).empty()) return true;
    return false;
  }
  int count(const char *kind, uint8_t cmd) {
    int n = 0;
    for (auto &r : ble_->records()) n += r.kind == kind && r.cmd == cmd;
    return n;
  }
  std::unique_ptr<blesim::BleSim> ble_;
  dfu_test::Bytes dat_ = dfu_test::pattern(141, 11), bin_ = dfu_test::pattern(6000, 12);
  std::string pkg_;
};

TEST_F(BleDfuTest, SwitchesToTheBootloaderUpdatesAndHandsTheLinkBack) {
  ASSERT_TRUE(app_answers());
  ASSERT_EQ(switch_mcu_to_boot(), 1);
  EXPECT_EQ(ble_->mode(), blesim::BleSim::Mode::kBootloader);
  EXPECT_EQ(count("caret", 0x20), 1);
  EXPECT_EQ(count("caret", 0x54), 1);
  EXPECT_EQ(count("dfu", 0x09), 1);
  EXPECT_TRUE(ble_link::dfu_port_taken());
  // The switch alone leaves the link down; give it back (the chip restarted
  // into its application) before the entry point.
  ble_->set_mode(blesim::BleSim::Mode::kApplication);
  ble_link::reacquire_port_after_dfu(ble_link::PortHandover{true});
  ASSERT_TRUE(app_answers());
  ble_->clear_records();

  ASSERT_EQ(uart_mcu_update("ttyHSL2", pkg_.c_str()), 0) << sb_->errors();
  EXPECT_EQ(ble_->dfu().image(), bin_);
  EXPECT_EQ(ble_->dfu().init_packet(), dat_);
  EXPECT_EQ(ble_->mode(), blesim::BleSim::Mode::kApplication);
  EXPECT_NE(sb_->console().find("___ err_code:0 _____\r\n"), std::string::npos);
  EXPECT_FALSE(ble_link::dfu_port_taken());
  EXPECT_TRUE(app_answers());  // the phone app reaches the unit again
}

// Every wait counts: 1 s + 1 s, 3 checks of 2 s, 3 s, the request's 2 s.
TEST_F(BleDfuTest, SilentChipGetsTheBackToApplicationRequestAndFails) {
  ble_->set_silence(true);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(switch_mcu_to_boot(), 0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * kScale;
  EXPECT_GE(took, 12.5);
  EXPECT_LT(took, 40.0);
  std::string log = sb_->console();
  for (const char *line : {"check_mcu_app_version 0.", "check_mcu_app_version 2.", "reset_dfu_boot_to_app,try again."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(count("caret", 0x20), 3);
}

// The switch's answer is lost: the procedure goes on, the later carets reach
// the bootloader as junk in front of the first ping, the second ping passes.
TEST_F(BleDfuTest, SwitchGoesOnWhenNoSwitchReplyPasses) {
  ble_->set_lost_switch_reply(true);
  EXPECT_EQ(switch_mcu_to_boot(), 1);
  std::string log = sb_->console();
  for (const char *line : {"call_mcu_switch_to_boot 2.", "check_mcu_boot_mode 0.", "check_mcu_boot_mode success."})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(ble_->mode(), blesim::BleSim::Mode::kBootloader);
  ble_->set_mode(blesim::BleSim::Mode::kApplication);
  ble_link::reacquire_port_after_dfu(ble_link::PortHandover{true});
}

// A chip left in its bootloader: the application check fails, the abort
// takes it back, and the next attempt of the entry point succeeds.
TEST_F(BleDfuTest, ChipLeftInItsBootloaderIsTakenBackThenUpdated) {
  ble_->set_mode(blesim::BleSim::Mode::kBootloader);
  ASSERT_EQ(uart_mcu_update("ttyHSL2", pkg_.c_str()), 0) << sb_->errors();
  EXPECT_EQ(count("dfu", 0x0C), 1);
  EXPECT_NE(sb_->console().find("switch_mcu_to_boot success."), std::string::npos);
  EXPECT_EQ(ble_->dfu().image(), bin_);
  EXPECT_TRUE(app_answers());
}

// A bootloader that ignores the abort: three switches fail, the transfer runs anyway.
TEST_F(BleDfuTest, EntryPointRunsTheTransferAfterThreeFailedSwitches) {
  ble_->set_mode(blesim::BleSim::Mode::kBootloader);
  Fault f;
  f.op = 0x0C;
  f.kind = Fault::kSilence;
  ble_->dfu().add_fault(f);
  ASSERT_EQ(uart_mcu_update("ttyHSL2", pkg_.c_str()), 0) << sb_->errors();
  EXPECT_EQ(count("dfu", 0x0C), 3);
  EXPECT_EQ(sb_->console().find("switch_mcu_to_boot success."), std::string::npos);
  EXPECT_EQ(ble_->dfu().image(), bin_);
  EXPECT_TRUE(app_answers());
}

TEST_F(BleDfuTest, FailedUpdateStillHandsTheLinkBack) {
  ble_->set_silence(true);
  EXPECT_EQ(uart_mcu_update("ttyHSL2_abcdefg", pkg_.c_str()), 1);  // 15 characters
  EXPECT_NE(sb_->errors().find("Invalid TTY port!"), std::string::npos);
  EXPECT_NE(sb_->console().find("___ err_code:1 _____\r\n"), std::string::npos);
  ble_->set_silence(false);
  EXPECT_FALSE(ble_link::dfu_port_taken());
  EXPECT_TRUE(app_answers());
}

// A reply of more than 63 bytes wraps inside the 64-byte buffer.
TEST_F(BleDfuTest, LongReplyWrapsInTheReceiveBuffer) {
  mcu_set_dfu_uart_status(1);  // the link's poll stops: its frames would prefix the ping
  CloseMCUCom();
  ble_->set_mode(blesim::BleSim::Mode::kBootloader);
  Fault f;
  f.op = 0x09;
  f.kind = Fault::kLong;
  ble_->dfu().add_fault(f);
  ASSERT_EQ(OpenDfuCom(38400), 1);
  dfu_boot::start_receiver();
  const uint8_t ping[] = {0x09, 0x01, 0xC0};
  uint8_t reply[DFU_RECVBUF_SIZE];
  int n = request_dfu_data(ping, 3, reply);
  // 140 reply bytes and the END: 63 stored, then wraps at 63 twice.
  int c = 0;
  for (int i = 0; i < 141; ++i) c = c >= 63 ? 1 : c + 1;
  std::string got;
  for (int i = 0; i < n && i < DFU_RECVBUF_SIZE; ++i) got += std::to_string(reply[i]) + " ";
  EXPECT_EQ(n, c) << got;
  EXPECT_EQ(n, 15);
  CloseDfuCom();
}
