// Telemetry: the report layouts byte by byte, the replies, what is never
// published, and the report loop's cadence, with the publish slot of the
// device table capturing what would be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "platform/platform.h"
#include "integration/cloud/cloud_peer.h"
#include "support/sandbox.h"
#include "unit/cloud/cloud_fakes.h"
#include "unit/telemetry/telemetry_fakes.h"

using cloudtest::from_hex;
using cloudtest::pubs;
using telemetrytest::world;
using Bytes = std::vector<uint8_t>;

namespace {

const std::string kDev = "tl/ebike/devices/860123456789012/";
constexpr uint32_t kMsgId = 0xA1B2C3D4;

// Low byte first, higher bits cut off: -1500 as 16 bits is 0xFA24 and gives 24 FA.
Bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes at(const Bytes &b, size_t from, size_t n) {
  // A range past the end gives an empty result, so a short frame fails the comparison instead of
  // being read out of bounds.
  if (from + n > b.size()) return {};
  return Bytes(b.begin() + long(from), b.begin() + long(from + n));
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Fields expected at offsets of a frame.
using Fields = std::vector<std::pair<size_t, Bytes>>;
void expect_fields(const Bytes &f, const Fields &fields) {
  for (auto &[off, want] : fields) EXPECT_EQ(at(f, off, want.size()), want) << "offset " << off;
}

class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud::tarlo_reset_for_tests();
    cloud::mqtt_reset_for_tests();
    cloudtest::reset_fakes();
    cloudtest::install_table();
    cloudtest::set_capture(true);
    cloudtest::clear_pubs();
    settings({});
    telemetrytest::reset_world();
    set_TestMode(0);
    sb.clear_console();
  }
  void TearDown() override {
    set_TestMode(0);
    cloud::tarlo_reset_for_tests();
  }
  // Writes the given lines and adds the defaults whose key isn't among them. The key keeps its '='
  // and must stand at the start of the line: WorkingMode=0 suppresses WorkingMode=1, while a
  // longer key with the same beginning would not.
  void settings(const std::vector<std::string> &extra) {
    std::vector<std::string> lines = extra;
    for (std::string d : {"WorkingMode=1", "TidyDataInterval=5", "BatteryReportInterval=30", "ReportingInterval=60",
                          "LowPowerThreshold=20"}) {
      std::string key = d.substr(0, d.find('=') + 1);
      bool given = false;
      for (auto &e : extra) given = given || e.rfind(key, 0) == 0;
      if (!given) lines.push_back(d);
    }
    cloudtest::write_settings(lines);
  }
  // The frames published on one topic, in order.
  std::vector<Bytes> frames(const std::string &topic) {
    std::vector<Bytes> out;
    for (auto &p : pubs()) {
      if (p.topic != topic) continue;
      auto b = from_hex(p.text);
      EXPECT_TRUE(b.has_value()) << p.text;
      if (b) out.push_back(*b);
    }
    return out;
  }
  // The one frame published, on this topic.
  Bytes only(const std::string &topic, size_t size) {
    auto p = pubs();
    // Publications on all topics count, so a stray report elsewhere fails too. With any other
    // number the result is empty, and nothing is indexed past the end.
    EXPECT_EQ(p.size(), 1u);
    if (p.size() != 1) return {};
    EXPECT_EQ(p[0].topic, topic);
    auto b = from_hex(p[0].text);
    EXPECT_TRUE(b && b->size() == size) << p[0].text;
    return b ? *b : Bytes{};
  }
  void fix(double lat, double lon, float alt, int32_t snr = 321) {
    world().fix = 1;
    world().pos = telemetry::Position{lat, lon, alt, snr};
  }
  Bytes request(uint32_t msg_id = kMsgId) { return cloudtest::request_frame(msg_id, 0, 0, {}); }

  testsupport::Sandbox sb;
};

TEST_F(Telemetry, TidyReportLayouts) {
  // Byte 1 tells the two layouts apart. With a fix, degrees become micro-degrees (30.5 is
  // 30500000), the altitude loses its fraction (45.9 is 45) and -80 is 0xFFB0, sent as B0 FF.
  // Without one, the same twelve bytes from offset 6 hold the serving cell, of whose id 0x1234ABCD
  // only the low 16 bits fit; if that query fails as well, they are 0xFF.
  struct Case {
    const char *name;
    std::function<void()> setup;
    Fields fields;
  } cases[] = {
      {"fix north east", [&] { fix(30.5, 114.25, 45.9f); },
       {{1, {0x00}}, {6, le32(30500000)}, {10, le32(114250000)}, {14, le16(45)}, {16, le16(321)}}},
      {"fix south west, below sea level", [&] { fix(-36.745989, -174.734548, -80.0f); },
       {{1, {0x00}}, {6, le32(uint32_t(-36745989))}, {10, le32(uint32_t(-174734548))}, {14, {0xB0, 0xFF}}}},
      // Truncating the double product gives 133093584.
      {"micro-degrees rounded", [&] { fix(22.5, 133.093585, 0.0f); }, {{10, le32(133093585)}}},
      {"no fix: serving cell", [] {},
       {{1, {0x01}}, {6, le32(460)}, {10, le32(1)}, {14, le16(0x5678)}, {16, le16(0xABCD)}}},
      {"no fix, cell query fails", [] { world().cell_ok = 0; }, {{1, {0x01}}, {6, Bytes(12, 0xFF)}}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    telemetrytest::reset_world();
    cloudtest::clear_pubs();
    c.setup();
    EXPECT_EQ(post_iot_tidy_data_message(), 1);
    Bytes f = only(kDev + "tidy/data/", TIDY_REPORT_SIZE);
    expect_fields(f, c.fields);
    // The same in both columns: header, signal, odometer, range, backup
    // voltage, bits, empty error queue, interval.
    expect_fields(f, {{0, {0x01}}, {2, Bytes(4, 0xFF)}, {18, {23}}, {19, le32(123456)}, {23, le16(4321)},
                      {25, le16(3900)}, {27, {0x09}}, {28, Bytes(4, 0)}, {32, le16(5)}});
  }
}

// The GNSS record: course, snr_sum, a word, speed (float), altitude (float),
// longitude, latitude (doubles), packed.
TEST(TelemetryPosition, ReadsTheGnssRecordLayout) {
  unsigned char rec[telemetry::kGpsRecordSize];
  // The fill makes a read from a wrong offset stand out. Bytes 8 to 11 keep it, as do other gaps
  // the copies below leave.
  std::memset(rec, 0xFF, sizeof rec);
  const int32_t course = 90, snr = 321;
  const float speed = 12.5f, alt = -80.0f;
  const double lon = -174.734548, lat = -36.745989;
  std::memcpy(rec + 0, &course, 4);
  std::memcpy(rec + 4, &snr, 4);
  std::memcpy(rec + 12, &speed, 4);
  std::memcpy(rec + 16, &alt, 4);
  // The doubles start at 20 and 28, which aren't multiples of eight, so they are copied as bytes
  // rather than written through a pointer.
  std::memcpy(rec + 20, &lon, 8);
  std::memcpy(rec + 28, &lat, 8);
  telemetry::Position p{};
  telemetry::position_from_record(rec, &p);
  EXPECT_EQ(p.snr_sum, 321);
  EXPECT_EQ(p.altitude, -80.0f);
  EXPECT_EQ(p.longitude, lon);
  EXPECT_EQ(p.latitude, lat);
}

TEST_F(Telemetry, TidyReportTakesTwoErrorCodesEach) {
  // Three codes over two reports: each takes up to two off the queue and fills the rest with zero,
  // so a code is sent once.
  world().errors = {0x0101, 0x0202, 0x0303};
  post_iot_tidy_data_message();
  post_iot_tidy_data_message();
  auto f = frames(kDev + "tidy/data/");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(at(f[0], 28, 4), Bytes({0x01, 0x01, 0x02, 0x02}));
  EXPECT_EQ(at(f[1], 28, 4), Bytes({0x03, 0x03, 0x00, 0x00}));
}

TEST_F(Telemetry, BatteryDataReportPerBattery) {
  EXPECT_EQ(post_iot_battery_data_message(), 2);
  auto f = frames(kDev + "battery/data/");
  ASSERT_EQ(f.size(), 2u);
  // The four 0xFF stand where a reply carries the message id. Address, capacity, charge, voltage,
  // current and temperature follow, then the BatteryReportInterval of 30. BatteryNumber is 2, so
  // the third battery stays out.
  EXPECT_EQ(f[0], cat({{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}, le16(10000), le16(80), le16(36000),
                       le16(uint16_t(-1500)), le16(0x0119), le16(30)}));
  EXPECT_EQ(f[1], cat({{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x15}, le16(10001), le16(60), le16(36001),
                       le16(uint16_t(-1501)), le16(0x011A), le16(30)}));
}

TEST_F(Telemetry, EventReports) {
  struct Case {
    int code;
    Bytes tail;
  } cases[] = {{3, {0x03, 0x02, 0x00, 0x14, 0x00}}, {1, {0x01, 0x00, 0x00, 0x00, 0x00}},
               {2, {0x02, 0x00, 0x00, 0x00, 0x00}}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.code);
    cloudtest::clear_pubs();
    EXPECT_EQ(post_iot_event_trigger_message(c.code), 1);
    EXPECT_EQ(only(kDev + "evt/data/", EVENT_REPORT_SIZE), cat({{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, c.tail}));
  }
}

TEST_F(Telemetry, CommonDataReport) {
  // Fields that don't depend on the fix. 0x62 is 98, the number of bytes from offset 10 to the end
  // of the interval at 108. Battery 3 appears here although BatteryNumber is 2, and of a
  // temperature such as 0x0119 only the low byte 0x19 is sent.
  const Fields both = {
      {0, {0x01, 0x03, 0x00, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0x62, 0x00}},
      {22, {23}}, {23, le32(123456)}, {27, le16(4321)}, {29, le32(0x01020304)}, {33, le16(250)},
      {35, le16(120)}, {37, le16(215)}, {39, le16(70)}, {41, {3}}, {42, cat({le16(1), le16(1)})},
      {46, le16(3900)}, {48, {80}}, {49, le16(36000)}, {51, le16(uint16_t(-1500))}, {53, {0x19}},
      {54, Bytes(4, 0xFF)}, {58, {0x09, 0x05}}, {76, {1, 2, 60}}, {79, le16(36001)},
      {81, le16(uint16_t(-1501))}, {83, Bytes(4, 0xFF)}, {87, {2, 0x1A, 40}}, {90, le16(36002)},
      {92, le16(uint16_t(-1502))}, {94, Bytes(4, 0xFF)}, {98, {3, 0x1B}},
      {100, cat({le16(0x0E00), le16(0x0E01), le16(0x0E02)})}, {106, le16(60)}};
  struct Case {
    const char *name;
    bool fix;
    Fields fields;
  } cases[] = {
      {"no fix", false,
       {{10, Bytes(12, 0xFF)}, {60, cat({le32(460), le32(1), le32(0x1234ABCD), le32(0x5678)})}}},
      {"fix", true,
       {{10, cat({le32(30500000), le32(114250000), le16(45), le16(321)})}, {60, Bytes(16, 0xFF)}}},
  };
  // Position and cell exclude each other: one holds values while the other is 0xFF. Here the cell
  // id keeps its full 32 bits, unlike in the tidy report.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    telemetrytest::reset_world();
    cloudtest::clear_pubs();
    if (c.fix) fix(30.5, 114.25, 45.9f);
    EXPECT_EQ(post_iot_common_data_message(), 1);
    Bytes f = only(kDev + "common/data/", COMMON_REPORT_SIZE);
    expect_fields(f, both);
    expect_fields(f, c.fields);
    // The report carries the alarm bits, 0x05 at offset 59, and clears them once, so the next one
    // doesn't repeat them.
    EXPECT_EQ(world().alarm_clears, 1);
    EXPECT_EQ(world().alarm, 0);
  }
}

// Bits taken for a report the broker never got stay for the next one.
TEST_F(Telemetry, AlarmBitsOutliveAReportThatDoesNotLeave) {
  telemetrytest::reset_world();
  cloudtest::clear_pubs();
  cloudtest::set_capture(false);  // no session: the publication fails
  EXPECT_EQ(post_iot_common_data_message(), 0);
  cloudtest::set_capture(true);
  EXPECT_EQ(world().alarm, 0x05);
  EXPECT_EQ(post_iot_common_data_message(), 1);
  EXPECT_EQ(only(kDev + "common/data/", COMMON_REPORT_SIZE)[59], 0x05);
  EXPECT_EQ(world().alarm, 0);
}

// The extra-data reply as the vehicle-on unit sends it, field by field.
Bytes extra_expected(bool bike_on, const Bytes &iccid, const Bytes &order, const Bytes &model, uint8_t variant) {
  // Starts from zeros, so bytes that no put() covers, such as the rest of a short order number,
  // are expected to be zero.
  Bytes f(EXTRA_RESPONSE_SIZE, 0);
  auto put = [&](size_t off, const Bytes &b) { std::copy(b.begin(), b.end(), f.begin() + long(off)); };
  auto run = [](size_t from, size_t n, uint8_t base) {
    Bytes b;
    for (size_t i = from; i < from + n; i++) b.push_back(uint8_t(base + i));
    return b;
  };
  // With the vehicle off, the motor and display parts are 0xFF; the four bytes each at 162 and 166
  // are the same either way.
  auto motor = [&](size_t from, size_t n) { return bike_on ? run(from, n, 0) : Bytes(n, 0xFF); };
  auto display = [&](size_t from, size_t n) { return bike_on ? run(from, n, 0x80) : Bytes(n, 0xFF); };
  // 0xC2 is 194, the number of bytes from offset 10 up to and including 203.
  put(0, cat({{0x01, 0x03, 0x00, 0x0D}, le32(kMsgId), {0xC2, 0x00}}));
  put(10, motor(48, 4));
  put(14, motor(52, 4));
  put(18, iccid);
  put(28, motor(24, 24));
  put(52, text("Qubo20"));
  put(58, display(0, 4));
  put(62, display(4, 20));
  put(82, display(24, 30));
  put(112, motor(56, 20));
  put(132, motor(76, 30));
  put(162, run(0, 4, 0xD0));
  put(166, run(5, 4, 0xE0));
  put(170, order);
  put(191, model);
  put(201, le16(2600));
  f[203] = variant;
  return f;
}

TEST_F(Telemetry, ExtraDataReply) {
  // Two digits per byte, the first in the high half. The nineteenth digit has no partner and gives
  // 0x30; in the last case the letter X counts as 0, so X4 gives 0x04.
  const Bytes iccid = {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x30};
  // The modem info decides the frame's last byte: SKX0E1234 gives 1, SKX0A5678 gives 2 and SKX0B
  // gives 0. An order number of 25 characters is cut to 20, while a model of 10 fills its field
  // right up to offset 201.
  struct Case {
    const char *name;
    std::vector<std::string> settings;
    std::function<void()> setup;
    Bytes expect;
  } cases[] = {
      {"vehicle on", {"OrderNumber=ORD-7", "BackupBatteryModel=BK1", "BackupBatteryCapacity=2600"}, [] {},
       extra_expected(true, iccid, text("ORD-7"), text("BK1"), 1)},
      {"vehicle off", {"BackupBatteryCapacity=2600"}, [] { world().bike_on = 0; },
       extra_expected(false, iccid, {}, {}, 1)},
      {"10-character model, 25-character order number, module A",
       {"OrderNumber=ABCDEFGHIJKLMNOPQRSTUVWXY", "BackupBatteryModel=MODEL-0123", "BackupBatteryCapacity=2600"},
       [] { world().modem_info = "SKX0A5678"; },
       extra_expected(true, iccid, text("ABCDEFGHIJKLMNOPQRST"), text("MODEL-0123"), 2)},
      {"other module, 20-digit ICCID with a letter", {"BackupBatteryCapacity=2600"},
       [] {
         world().modem_info = "SKX0B";
         world().iccid = "898600123456789012X4";
       },
       extra_expected(true, {0x89, 0x86, 0x00, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x04}, {}, {}, 0)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    telemetrytest::reset_world();
    settings(c.settings);
    cloudtest::clear_pubs();
    c.setup();
    Bytes req = request();
    EXPECT_EQ(post_iot_extra_message("x1", req.data(), int(req.size())), 1);
    EXPECT_EQ(only(kDev + "extra_data/response/x1", EXTRA_RESPONSE_SIZE), c.expect);
  }
  // Asked through the cloud thread's routing.
  cloudtest::clear_pubs();
  std::string hex = cloudtest::to_hex(request());
  // The request arrives as hex text on its own topic, and the reply is looked for once
  // handle_cloud_recv_task() has run. The id r7 at the end of the topic comes back in the reply's
  // topic.
  dev_yun_recv_handler((kDev + "extra_data/request/r7").c_str(), hex.c_str(), int(hex.size()));
  handle_cloud_recv_task();
  EXPECT_EQ(frames(kDev + "extra_data/response/r7").size(), 1u);
}

TEST_F(Telemetry, BatteryReplyPerBatteryWithSilentOneLeftOpen) {
  world().bat.BatteryNumber = 3;
  // The silent battery still gets its frame and still counts in the result of 3.
  world().battery_silent[1] = true;
  Bytes req = request();
  EXPECT_EQ(iot_battery_task_handle("b1", req.data(), int(req.size())), 3);
  auto f = frames(kDev + "battery/response/b1");
  ASSERT_EQ(f.size(), 3u);
  const uint8_t nodes[3] = {0x05, 0x15, 0x25};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Bytes want = cat({{0x01, 0x00}, le32(kMsgId), {nodes[i]}});
    // The seven header bytes are there already, so resize() appends only the body: 0xA0 for the
    // first battery, 0xFF for the silent second, 0xA2 for the third.
    want.resize(BATTERY_REPLY_SIZE, i == 1 ? 0xFF : uint8_t(0xA0 + i));
    EXPECT_EQ(f[i], want);
  }
}

TEST_F(Telemetry, NothingPublished) {
  Bytes req = request();
  Bytes short_req(req.begin(), req.begin() + 7);
  auto extra = [](const Bytes &r) { return post_iot_extra_message("n", r.data(), int(r.size())); };
  auto battery = [](const Bytes &r) { return iot_battery_task_handle("n", r.data(), int(r.size())); };
  // Each case breaks one condition for sending. The report must give up before it asks the vehicle
  // or a battery, so queries is 0 throughout.
  struct Case {
    const char *name;
    std::function<void()> setup;
    std::function<int()> send;
    int queries;  // vehicle or battery queries still made
  } cases[] = {
      {"extra-data request of 7 bytes", [] {}, [&] { return extra(short_req); }, 0},
      {"battery request of 7 bytes", [] {}, [&] { return battery(short_req); }, 0},
      {"battery reply, cleared record", [] { world().bat.BatteryNumber = 0xFF; }, [&] { return battery(req); }, 0},
      {"battery reply, count 4", [] { world().bat.BatteryNumber = 4; }, [&] { return battery(req); }, 0},
      {"battery reply, no IMEI", [] { cloudtest::fakes().imei = ""; }, [&] { return battery(req); }, 0},
      {"extra-data, no IMEI", [] { cloudtest::fakes().imei = ""; }, [&] { return extra(req); }, 0},
      {"extra-data, no ICCID", [] { world().iccid = ""; }, [&] { return extra(req); }, 0},
      {"extra-data, ICCID of 30", [] { world().iccid = std::string(30, '1'); }, [&] { return extra(req); }, 0},
      {"battery data, cleared record", [] { world().bat.BatteryNumber = 0xFF; }, post_iot_battery_data_message, 0},
      {"battery data, none", [] { world().bat.BatteryNumber = 0; }, post_iot_battery_data_message, 0},
      {"battery data, no IMEI", [] { cloudtest::fakes().imei = ""; }, post_iot_battery_data_message, 0},
      {"tidy, no IMEI", [] { cloudtest::fakes().imei = ""; }, post_iot_tidy_data_message, 0},
      {"event, no IMEI", [] { cloudtest::fakes().imei = ""; }, [] { return post_iot_event_trigger_message(3); }, 0},
      {"common, no IMEI", [] { cloudtest::fakes().imei = ""; }, post_iot_common_data_message, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases blank the IMEI in the cloud fakes, so those are renewed along with the world.
    cloudtest::reset_fakes();
    telemetrytest::reset_world();
    cloudtest::clear_pubs();
    c.setup();
    EXPECT_EQ(c.send(), 0);
    EXPECT_TRUE(pubs().empty());
    EXPECT_EQ(world().vehicle_queries + world().battery_queries, c.queries);
    EXPECT_EQ(world().alarm_clears, 0);  // alarm bits kept for a report that can leave
  }
}

TEST_F(Telemetry, ReportLoopCadence) {
  // Counts the tidy reports of this many loop cycles. The captured list is cleared only at the
  // start, so other topics of the same run can be read after the call, as the battery check at the
  // end does.
  auto tidy_after = [&](int cycles) {
    cloudtest::clear_pubs();
    for (int i = 0; i < cycles; i++) check_loop();
    return frames(kDev + "tidy/data/").size();
  };
  // Every 5 cycles, the network LED each time.
  EXPECT_EQ(tidy_after(4), 0u);
  EXPECT_EQ(tidy_after(1), 1u);
  EXPECT_EQ(tidy_after(10), 2u);
  // Fifteen cycles so far, with reports at 5, 10 and 15 and one LED call for each.
  EXPECT_EQ(world().leds, 3);
  // Offline: nothing, and the counter stands.
  EXPECT_EQ(tidy_after(3), 0u);
  // The three cycles before count and the twenty offline ones don't, so the report comes with the
  // second cycle back online: 3 + 2 = 5.
  world().online = 0;
  EXPECT_EQ(tidy_after(20), 0u);
  world().online = 1;
  EXPECT_EQ(tidy_after(1), 0u);
  EXPECT_EQ(tidy_after(1), 1u);
  // Not activated: nothing, unless in test mode.
  settings({"WorkingMode=0"});
  telemetry::reset_for_tests();
  EXPECT_EQ(tidy_after(10), 0u);
  set_TestMode(1);
  EXPECT_EQ(tidy_after(5), 1u);
  set_TestMode(0);
  // An interval of 0 or less: every cycle; battery reports on their own interval.
  for (const char *interval : {"TidyDataInterval=0", "TidyDataInterval=-3"}) {
    settings({interval, "BatteryReportInterval=3"});
    telemetry::reset_for_tests();
    EXPECT_EQ(tidy_after(6), 6u) << interval;
    // Six cycles at an interval of 3 make two rounds, each with two batteries: 4 frames.
    EXPECT_EQ(frames(kDev + "battery/data/").size(), 4u) << interval;
  }
}

// The report loop runs on the time scale and stops within its bound, mid-wait.
TEST_F(Telemetry, ReportThreadRunsOnTheScaleAndStops) {
  plat::set_time_scale(1000);  // the 15 s start-up wait lasts 15 ms, a cycle 1 ms
  struct Unscale {
    ~Unscale() { plat::set_time_scale(1.0); }
  } unscale;
  ASSERT_EQ(1, init_rq215x());
  auto tidy = [&] { return frames(kDev + "tidy/data/").size(); };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tidy() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(tidy(), 2u);
  plat::set_time_scale(1.0);  // a cycle's wait of 1 s, which the stop ends
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(telemetry::stop_threads(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  size_t n = tidy();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(n, tidy());
}

}  // namespace
