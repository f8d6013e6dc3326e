// Battery data: handlers by source node, the record's clear values, the
// per-battery queries and the BMS controls.
#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include "platform/platform.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "unit/peripherals/periph_fixture.h"

using namespace periph_test;

// Adds an open vehicle port on a pseudo-terminal. Tests either push frames directly through
// route() or attach a Responder to answer queries. Source nodes 0x05, 0x15 and 0x25 map to array
// slots 0, 1 and 2.
class BatteryTest : public PeriphTest {
 protected:
  void SetUp() override {
    PeriphTest::SetUp();
    // The device link has to be in the sandbox before the port is opened.
    pty_ = std::make_unique<VehiclePty>(sb_->root());
    ASSERT_TRUE(serial::vehicle_port().open_port());
  }
  void TearDown() override {
    pty_.reset();
    PeriphTest::TearDown();
  }
  // Runs the receive handler on the test's own thread, so the stored values can be checked as soon
  // as it returns. The pseudo-terminal is not involved.
  int route(const Bytes &f) {
    dev_GD32_recv_handler(reinterpret_cast<const char *>(f.data()), int(f.size()));
    return 0;
  }
  std::unique_ptr<VehiclePty> pty_;
};

TEST_F(BatteryTest, HandlersBySourceNode) {
  // The first argument is the destination and the second the source, so this comes from the second
  // battery, and 0x50 is 80 percent. The first battery's enable value must stay at its unset 0xFF.
  route(frame(6, 0x15, 0xF507, {0x50}));
  battery_info_t b = battery::info_copy();
  EXPECT_EQ(80, b.Battery2SoC);
  EXPECT_EQ(0x15, b.Battery2Address);
  EXPECT_EQ(1, b.Battery2Enable);
  EXPECT_EQ(0xFF, b.Battery1Enable);
  EXPECT_EQ(0u, battery::status_count(2));
  EXPECT_NE(std::string::npos, sb_->console().find("## battery_info.Battery2SoC = 80 \r\n"));

  // Values are low byte first: 9C FF is 0xFF9C, which is -100 as a signed current, 10 0E is
  // 0x0E10, and 40 1F is 0x1F40, or 8000.
  route(frame(6, 0x05, 0xF506, {0x9C, 0xFF}));
  route(frame(6, 0x25, 0xF505, {0x10, 0x0E}));
  route(frame(6, 0x15, 0xF508, {0x40, 0x1F}));
  b = battery::info_copy();
  EXPECT_EQ(-100, b.BatteryCurrent[0]);
  EXPECT_EQ(0x0E10, b.BatteryPackageVoltage[2]);
  EXPECT_EQ(8000, b.BatteryCapacity[1]);

  // Other sources store nothing; an empty payload is refused.
  EXPECT_EQ(0, handle_battery_temperature(frame(6, 0x07, 0xF504, {0x20, 0x00}).data(), 12));
  Bytes empty = frame(6, 0x05, 0xF504, {});
  EXPECT_EQ(-1, handle_battery_temperature(empty.data(), int(empty.size())));
  Bytes one = frame(6, 0x05, 0xF505, {0x11});  // a 16-bit value needs two bytes
  EXPECT_EQ(-1, handle_battery_pack_voltage(one.data(), int(one.size())));
  b = battery::info_copy();
  // The refused frames leave the unset values in place. They differ by field: temperature is
  // 0x00FF although it is 16 bits wide, voltage is 0xFFFF.
  EXPECT_EQ(0x00FF, b.BatteryTemperature[0]);
  EXPECT_EQ(0xFFFF, b.BatteryPackageVoltage[0]);
}

TEST_F(BatteryTest, ChargingBitsFromAnySource) {
  // Source 0x09 is not a battery slot, yet it still updates the shared bits. Payload bits 0 and 1
  // land in bits 6 and 7, so 0x03 gives 0xC0 and the later 0x01 gives 0x40, which shows that a
  // cleared bit is taken over too.
  route(frame(6, 0x09, 0xF523, {0x03}));
  EXPECT_EQ(0xC0, vehicle::bits_field8() & 0xC0);
  EXPECT_EQ(0xFF, battery::info_copy().BatteryCharging[2]);
  route(frame(6, 0x25, 0xF523, {0x03}));
  EXPECT_EQ(3, battery::info_copy().BatteryCharging[2]);
  route(frame(6, 0x25, 0xF523, {0x01}));
  EXPECT_EQ(0x40, vehicle::bits_field8() & 0xC0);
}

TEST_F(BatteryTest, ErrorFromABatteryIsQueuedAsOneByte) {
  // Only the first payload byte counts: 07 99 must be stored and queued as 7, not as 0x9907. The
  // vehicle's own error status stays at its unset value.
  route(frame(6, 0x15, 0x1002, {0x07, 0x99}));
  EXPECT_EQ(7, battery::info_copy().BatteryErrorCode[1]);
  int16_t code = 0;
  EXPECT_EQ(2, errorCode_count_read());
  errorCode_read(&code);
  EXPECT_EQ(7, code);
  EXPECT_EQ(0xFFFFFFFFu, vehicle::mc_info_copy().ErrorStatus);
}

TEST_F(BatteryTest, ClearKeepsNodeNumbers) {
  route(frame(6, 0x05, 0xF507, {0x20}));
  route(frame(6, 0x05, 0xF504, {0x1E, 0x00}));
  clear_battery_info_t();
  battery_info_t b = battery::info_copy();
  EXPECT_EQ(0xFF, b.BatteryNumber);
  EXPECT_EQ(0xFF, b.Battery1Enable);
  EXPECT_EQ(0xFF, b.BatterySoC);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(255, b.BatteryTemperature[i]);
    EXPECT_EQ(65535, b.BatteryPackageVoltage[i]);
    EXPECT_EQ(-1, b.BatteryCurrent[i]);
    EXPECT_EQ(0xFF, b.BatteryCharging[i]);
  }
  // The address learned from the first frame survives the clear, although the enable flag set
  // along with it does not.
  EXPECT_EQ(0x05, b.Battery1Address);
  // Pins the record's total size, so an added field or padding between fields fails here.
  EXPECT_EQ(43u, sizeof(battery_info_t));
}

TEST_F(BatteryTest, QueriesCopyAtMostTheSlot) {
  // Answers only requests addressed to node 0x15. An empty list means no reply, which makes the
  // caller run into its timeout; the voltage id 0xF505 is left out for that purpose.
  Responder r(*pty_, [](const Bytes &req) -> std::vector<Bytes> {
    uint16_t id = uint16_t(req[3] | (req[4] << 8));
    if (req[1] != 0x15) return {};
    if (id == 0xF500) return {frame(6, 0x15, 0xF500, Bytes(12, 'M'))};
    if (id == 0xF506) return {frame(6, 0x15, 0xF506, {0x9C, 0xFF})};
    if (id == 0xF50E) return {frame(6, 0x15, 0xF50E, {97})};
    if (id == 0xF507) return {frame(6, 0x15, 0xF507, {80})};  // the state of charge is one byte
    return {};
  });
  uint8_t slot[12];
  memset(slot, 0xFF, sizeof(slot));
  EXPECT_EQ(1, get_Battery2Manufacturer_info(slot));
  // The reply carries 12 characters but only 10 may be copied. The 0xFF fill acts as a guard:
  // slot[10] would turn into 'M' if the copy ran on.
  EXPECT_EQ(Bytes(10, 'M'), Bytes(slot, slot + 10));
  EXPECT_EQ(0xFF, slot[10]);
  int16_t cur = 0;
  EXPECT_EQ(1, get_Battery2Current_info(&cur));
  EXPECT_EQ(-100, cur);
  uint8_t health = 0;
  EXPECT_EQ(1, get_Battery2Health_info(&health));
  EXPECT_EQ(97, health);
  int16_t soc = -1;
  EXPECT_EQ(1, get_Battery2SOC_info(&soc));
  EXPECT_EQ(80, soc);  // widened, not joined with the CRC byte after it
  int16_t v = 1234;
  EXPECT_EQ(0, get_Battery2Voltage_info(&v));  // unanswered: three tries, value as prepared
  EXPECT_EQ(1234, v);
  auto reqs = r.requests();
  // Four answered queries send one request each and the unanswered voltage query sends three,
  // which makes 7.
  ASSERT_EQ(7u, reqs.size());
  EXPECT_EQ(frame(0x15, 6, 0xF505, {}), reqs.back());
}

TEST_F(BatteryTest, MainBmsOutNeedsTheStandbyValueBack) {
  // No handler of the table captures 0xF533 replies: the test captures them itself.
  plat::set_time_scale(1.0);  // every try is answered: no wait runs out
  std::atomic<uint16_t> answer{0x0258};
  Responder r(*pty_, [&](const Bytes &req) -> std::vector<Bytes> {
    if ((req[3] | (req[4] << 8)) == 0xF533) {
      uint16_t a = answer.load();
      Bytes reply = frame(6, 5, 0xF533, {uint8_t(a & 0xFF), uint8_t(a >> 8)});
      lock_link::capture_reply(reply.data(), int(reply.size()));
    }
    return {};
  });
  EXPECT_EQ(1, set_main_BMS_out());
  auto reqs = r.requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(hex("02 05 06 33 F5 02 00 58 02"), Bytes(reqs[0].begin(), reqs[0].begin() + 9));
  answer = 0x0257;
  EXPECT_EQ(0, set_main_BMS_out());
  EXPECT_EQ(4u, r.requests().size());
  EXPECT_NE(std::string::npos, sb_->console().find("standby_time =599 \r\n"));
}

// No Responder is attached, so these calls must finish without a reply; what they sent is read
// from the outbox.
TEST_F(BatteryTest, UnwaitedControls) {
  EXPECT_EQ(1, set_bms_standby_time(0x1234));
  EXPECT_EQ(0, enable_mainpower_out());
  auto sent = outbox().vehicle_frames();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(frame(5, 6, 0xF533, {0x34, 0x12}), sent[0]);
  // This frame names node 3 as its source, not 6 as in the frame before. Its four payload bytes
  // hold the value 2, low byte first, and 4 + 10 gives the 14 bytes checked next.
  EXPECT_EQ(hex("02 05 03 07 F1 04 00 02 00 00 00"), Bytes(sent[1].begin(), sent[1].begin() + 11));
  EXPECT_EQ(14u, sent[1].size());
}
