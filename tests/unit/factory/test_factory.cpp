// Factory port rows: a frame in, the frames out on the three ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "factory/factory_deps.h"
#include "factory/iot_factory_test.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"
#include "unit/factory/factory_fixture.h"

using namespace factory_test;
using periph_test::frame;
using periph_test::hex;
using periph_test::to_hex;

namespace {

// The destination comes first, then the source, so this is tester_frame with the two nodes
// swapped: from node 6 back to node 9.
Bytes answer(uint16_t id, const Bytes &payload) { return frame(0x09, 0x06, id, payload); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Low byte first. Negative values are passed through uint32_t and keep their two's complement
// bytes: -95 is 0xFFFFFFA1 and goes out as A1 FF FF FF.
Bytes le32(uint32_t x) { return {uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Row {
  const char *name;
  std::function<void(Values &)> given;  // null: the fixture's values
  Bytes in;
  Bytes tester;   // expected on the factory port ({} = silence)
  Bytes vehicle;  // expected on the vehicle port
  Bytes ble;      // expected on the BLE port
};

}  // namespace

class FactoryRows : public FactoryTest {
 protected:
  // Each row starts from fresh values, so what one row changes in them cannot leak into the next.
  // State outside the record, such as the factory mode flag, does carry over from row to row and
  // from one run call to the next.
  void run(const std::vector<Row> &rows) {
    for (const Row &r : rows) {
      SCOPED_TRACE(r.name);
      {
        // The lock must be released before dispatch: the handlers' readers take the same mutex
        // through snap() on this very thread, and std::mutex cannot be locked twice.
        std::lock_guard<std::mutex> g(values_mu());
        values() = Values{};
        if (r.given) r.given(values());
      }
      dispatch(r.in);
      // All three ports are read for every row, so a frame that turns up on a port the row leaves
      // empty fails as well. Comparing hex text makes a mismatch readable.
      EXPECT_EQ(to_hex(r.tester), to_hex(tester_->read_available(10)));
      EXPECT_EQ(to_hex(r.vehicle), to_hex(vehicle_->read_available(10)));
      EXPECT_EQ(to_hex(r.ble), to_hex(ble_->read_available(10)));
    }
  }
};

// Missing data is answered with silence, not with an empty or zero frame, which is why so many
// rows expect nothing. Whether a payload is tolerated depends on the id: the version query ignores
// one, the model query is dropped because of it. The pcba 2 row puts 5 in status[2] and expects it
// as a 16-bit value, low byte first: 05 00.
TEST_F(FactoryRows, AnswersFromTheUnitsData) {
  auto q = [](uint16_t id) { return tester_frame(id, {}); };
  run({
      {"version", nullptr, q(0xF418), answer(0xF418, hex("01 03 00 0D")), {}, {}},
      {"version with payload", nullptr, tester_frame(0xF418, {7}), answer(0xF418, hex("01 03 00 0D")), {}, {}},
      {"model", nullptr, q(0xF41B), answer(0xF41B, text("Qubo20")), {}, {}},
      {"model with payload: query only", nullptr, tester_frame(0xF41B, {1}), {}, {}, {}},
      {"boot message", nullptr, q(0x0007), {}, {}, {}},
      {"unknown id", nullptr, q(0xF4EE), {}, {}, {}},
      {"serial number", nullptr, q(0xF417), answer(0xF417, text("SKX0E2412000123")), {}, {}},
      {"serial number under 5 characters", [](Values &v) { v.sn = "SKX0"; }, q(0xF417), {}, {}, {}},
      {"imei", nullptr, q(0xF400), answer(0xF400, text("866123045678901")), {}, {}},
      {"imei missing", [](Values &v) { v.imei = ""; }, q(0xF400), {}, {}, {}},
      {"iccid", nullptr, q(0xF408), answer(0xF408, text("89860121801097564807")), {}, {}},
      {"iccid missing", [](Values &v) { v.iccid = ""; }, q(0xF408), {}, {}, {}},
      {"csq", nullptr, q(0xF40B), answer(0xF40B, {23}), {}, {}},
      {"csq 99", [](Values &v) { v.csq = 99; }, q(0xF40B), {}, {}, {}},
      {"cell", nullptr, q(0xF419),
       answer(0xF419, cat({le32(0xB4C2D1), le32(0x2A1F), le32(uint32_t(-95))})), {}, {}},
      {"cell id 0", [](Values &v) { v.cell = 0; }, q(0xF419), {}, {}, {}},
      {"cell query fails", [](Values &v) { v.cell_result = 0; }, q(0xF419), {}, {}, {}},
      {"calibration 0", nullptr, q(0xF421), {}, {}, {}},
      {"pcba 1 and 2 at 0", nullptr, q(0xF422), {}, {}, {}},
      {"pcba 2 set", [](Values &v) { v.status[2] = 5; }, q(0xF423), answer(0xF423, {5, 0}), {}, {}},
      {"pcba 2 with payload", [](Values &v) { v.status[2] = 5; }, tester_frame(0xF423, {1}), {}, {}, {}},
  });
}

TEST_F(FactoryRows, PositionAndSensors) {
  auto q = [](uint16_t id) { return tester_frame(id, {}); };
  run({
      // 22.5431 x 1e6 is 22543099.99...: rounded, not cut.
      {"position", nullptr, q(0xF40A), answer(0xF40A, cat({le32(114057900), le32(22543100)})), {}, {}},
      {"western longitude", [](Values &v) { v.lon = -0.1278; }, q(0xF40A),
       answer(0xF40A, cat({le32(0), le32(22543100)})), {}, {}},
      {"longitude not finite", [](Values &v) { v.lon = std::numeric_limits<double>::quiet_NaN(); }, q(0xF40A),
       answer(0xF40A, cat({le32(0), le32(22543100)})), {}, {}},
      {"no position", [](Values &v) { v.position = false; }, q(0xF40A), {}, {}, {}},
      {"satellites above 30", nullptr, tester_frame(0xF420, {30}), answer(0xF420, {3, 0}), {}, {}},
      {"satellites above 0", nullptr, tester_frame(0xF420, {0}), answer(0xF420, {5, 0}), {}, {}},
      {"satellites without threshold", nullptr, q(0xF420), {}, {}, {}},
      {"signal: low 16 bits", nullptr, q(0xF409), answer(0xF409, {0x45, 0x23}), {}, {}},
      {"signal without position", [](Values &v) { v.position = false; }, q(0xF409), answer(0xF409, {0, 0}), {}, {}},
      {"g-sensor", nullptr, q(0xF424),
       answer(0xF424, cat({le32(5000), le32(uint32_t(-12500)), le32(0)})), {}, {}},
      {"g-sensor not finite", [](Values &v) { v.gs[1] = std::numeric_limits<float>::infinity(); }, q(0xF424),
       answer(0xF424, cat({le32(5000), le32(0), le32(0)})), {}, {}},
      {"gyroscope beyond 32 bits", [](Values &v) { v.gyro[0] = 1e6f; v.gyro[2] = -0.00026f; }, q(0xF40C),
       answer(0xF40C, cat({le32(0), le32(0), le32(uint32_t(-3))})), {}, {}},
  });
}

TEST_F(FactoryRows, ForwardsToThePeers) {
  auto q = [](uint16_t id) { return tester_frame(id, {}); };
  // Only the destination changes on the way to a peer; the source stays node 9, so the peer's
  // answer is addressed to the tester.
  auto to = [](uint8_t node, uint16_t id, const Bytes &p) { return frame(node, 0x09, id, p); };
  // The one forwarded frame that keeps node 6 as its destination, so the same bytes serve as input
  // and expectation.
  Bytes can = tester_frame(0xF425, {0x11, 0x22, 0x33});
  run({
      {"vehicle app version", nullptr, q(0xF40D), {}, to(0x08, 0xF40D, {}), {}},
      {"vehicle app version with payload", nullptr, tester_frame(0xF40D, {1}), {}, {}, {}},
      {"vehicle boot version", nullptr, q(0x0003), {}, to(0x08, 0x0003, {}), {}},
      {"can test: unchanged", nullptr, can, {}, can, {}},
      {"ble version", nullptr, q(0xF413), {}, {}, to(0x07, 0xF413, {})},
      {"ble mac", nullptr, q(0xF414), {}, {}, to(0x07, 0xF414, {})},
      {"ble eeprom", nullptr, q(0xF415), {}, {}, to(0x07, 0xF415, {})},
      {"ble connect", nullptr, q(0xF416), {}, {}, to(0x07, 0xF416, {})},
      {"ble connect with payload", nullptr, tester_frame(0xF416, {1}), {}, {}, {}},
      {"backup battery", nullptr, q(0xF402), {}, {}, to(0x07, 0xF402, {})},
      {"acc query", nullptr, q(0xF403), {}, {}, to(0x07, 0xF403, {})},
      {"acc setting", nullptr, tester_frame(0xF403, {1, 0}), {}, {}, to(0x07, 0xF403, {1, 0})},
      {"acc setting, longer: two bytes", nullptr, tester_frame(0xF403, {1, 0, 9}), {}, {}, to(0x07, 0xF403, {1, 0})},
      {"acc one byte", nullptr, tester_frame(0xF403, {1}), {}, {}, {}},
      {"charging setting", nullptr, tester_frame(0xF41A, {0, 1}), {}, {}, to(0x07, 0xF41A, {0, 1})},
      {"charging one byte", nullptr, tester_frame(0xF41A, {1}), {}, {}, {}},
  });
}

TEST_F(FactoryRows, FactoryModeAndEchoes) {
  Bytes shifted = tester_frame(0xF426, {0x01, 0x00});
  // Byte 5 is the low byte of the length, which now says 3 while two payload bytes are present.
  shifted[5] = 0x03;  // the length field announces more than was delivered
  periph_test::VehiclePty &t = *tester_;
  run({
      {"mode before start-up completed", [](Values &v) { v.init_done = 0; }, tester_frame(0xF41F, {1, 0}), {}, {}, {}},
  });
  // The flag is no part of a Row, so it is checked between the run calls. A refused frame must
  // leave it alone as well as stay unanswered.
  EXPECT_EQ(0, get_factory_mode());
  run({{"mode without its byte", nullptr, tester_frame(0xF41F, {}), {}, {}, {}}});
  EXPECT_EQ(0, get_factory_mode());
  run({{"mode on", nullptr, tester_frame(0xF41F, {1, 0}), answer(0xF41F, {1, 0}), {}, {}}});
  EXPECT_EQ(1, get_factory_mode());
  // One payload byte is enough to switch the mode, but the answer always carries two: {0} comes
  // back as {0, 0}.
  run({{"mode off", nullptr, tester_frame(0xF41F, {0}), answer(0xF41F, {0, 0}), {}, {}}});
  EXPECT_EQ(0, get_factory_mode());

  run({
      {"net led", nullptr, tester_frame(0xF426, {0x01, 0x00}), answer(0xF426, {0x01, 0x00}), {}, {}},
      {"net led, longer payload echoed whole", nullptr, tester_frame(0xF426, {1, 2, 3}), answer(0xF426, {1, 2, 3}), {}, {}},
      {"net led, length field disagrees", nullptr, shifted, {}, {}, {}},
  });
  EXPECT_EQ("1", sb_->read("/sys/bus/platform/drivers/ledctrl/net_led"));

  // dispatch runs the handler on this thread, so the time around the call includes the time the
  // led stays lit. Only a lower bound is checked, so a slow machine cannot fail it.
  auto t0 = std::chrono::steady_clock::now();
  dispatch(tester_frame(0xF427, {0x01}));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(to_hex(answer(0xF427, {0x01})), to_hex(t.read_available(10)));
  EXPECT_GE(took, std::chrono::milliseconds(240));
  // The led file holds just its last value once the handler is done, so the sandbox's journal is
  // searched to see both writes and their order: on, then off.
  std::vector<std::string> gps;
  for (const std::string &l : sb_->journal())
    if (l.find("\"act\":\"write\"") != std::string::npos && l.find("ledctrl/gps_led") != std::string::npos) gps.push_back(l);
  ASSERT_EQ(2u, gps.size());
  EXPECT_NE(std::string::npos, gps[0].find("\"data\":\"1\""));
  EXPECT_NE(std::string::npos, gps[1].find("\"data\":\"0\""));
}

TEST_F(FactoryRows, LongFramesSkipTheDump) {
  Bytes big(250, 0x5A);  // 260 bytes in all
  sb_->clear_console();
  dispatch(tester_frame(0xF426, big));
  EXPECT_EQ(to_hex(answer(0xF426, big)), to_hex(tester_->read_available(10)));
  EXPECT_EQ(std::string::npos, sb_->console().find("factory_mode_recv"));
  // The counter-check: a short frame does print the dump, so its absence after the long frame
  // means it was skipped and not that the text has changed.
  dispatch(tester_frame(0xF426, {1, 0}));
  tester_->read_available(10);
  EXPECT_NE(std::string::npos, sb_->console().find("--->>> factory_mode_recv <<<---"));
  EXPECT_NE(std::string::npos, sb_->console().find("[factory_mode] ## msg_id =f426"));
}

// Frames the vehicle addresses to the tester go to the factory port as they
// are; the others keep their routes.
TEST_F(FactoryRows, VehicleAnswersReturnToTheTester) {
  struct Case {
    const char *name;
    Bytes in;
    Bytes tester, vehicle;
  };
  Bytes version = frame(0x09, 0x08, 0xF40D, {1, 0, 0, 5});
  // 39 30 00 00 is 12345 with the low byte first, a value the check at the end of the test can
  // recognise.
  Bytes odo = frame(0x09, 0x01, 0x010D, {0x39, 0x30, 0, 0});
  Bytes can = frame(0x09, 0x06, 0xF425, {0x11});
  std::vector<Case> cases = {
      {"vehicle version to the tester", version, version, {}},
      {"odometer to the tester: no handler", odo, odo, {}},
      {"can test answer", can, can, {}},
      {"version to the display: relayed as before", frame(0x03, 0x08, 0xF40D, {1, 0, 0, 5}), {},
       frame(0x03, 0x06, 0xF40D, {1, 0, 0, 5})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The handler is called directly with a complete frame, so neither the vehicle port's receive
    // thread nor its framing takes part.
    dev_GD32_recv_handler(reinterpret_cast<const char *>(c.in.data()), int(c.in.size()));
    EXPECT_EQ(to_hex(c.tester), to_hex(tester_->read_available(10)));
    EXPECT_EQ(to_hex(c.vehicle), to_hex(vehicle_->read_available(10)));
  }
  // Had the odometer frame for node 9 also been handled here, the record would now hold its 12345.
  EXPECT_NE(12345u, vehicle::mc_info_copy().odo);
}

// Values on either side of each limit. 214748.3647 x 1e4 is 2147483647, the largest int32, and
// passes; one step more gives 0, not a clamped or wrapped number. The unsigned form also refuses
// negatives: -1 after scaling becomes 0 and not 4294967295.
TEST_F(FactoryRows, ScaledValuesRefuseWhatDoesNotFit) {
  EXPECT_EQ(0, factory::scaled_i32(std::nan(""), 1e4));
  EXPECT_EQ(0, factory::scaled_i32(214748.3648, 1e4));
  EXPECT_EQ(2147483647, factory::scaled_i32(214748.3647, 1e4));
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // spelled as one int literal.
  EXPECT_EQ(-2147483647 - 1, factory::scaled_i32(-214748.3648, 1e4));
  EXPECT_EQ(0u, factory::scaled_u32(-0.000001, 1e6));
  EXPECT_EQ(0u, factory::scaled_u32(4294.967296, 1e6));
  EXPECT_EQ(4294967295u, factory::scaled_u32(4294.967295, 1e6));
}
