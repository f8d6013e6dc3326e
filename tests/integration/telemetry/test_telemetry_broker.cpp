// Reports and replies through a real broker: frames from the report thread
// and the cloud receive thread at once, and a reply asked by the cloud side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cellular/lte_handle.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "cloud/telemetry.h"
#include "integration/cloud/cloud_fixture.h"
#include "support/broker.h"
#include "support/spawn.h"
#include "unit/telemetry/telemetry_fakes.h"

using cloudtest::CloudBroker;
using cloudtest::dev_topic;
using cloudtest::from_hex;
using Bytes = std::vector<uint8_t>;

namespace {

// Fixture with the unit already online over fake telemetry inputs. The tests call the report
// functions and cloud handlers directly and check what a peer on the broker receives.
class TelemetryBroker : public CloudBroker {
 protected:
  void SetUp() override {
    CloudBroker::SetUp();
    // The fakes are reset before the unit connects, so values changed by an earlier test, such as
    // the number of batteries, do not reach this one's frames.
    telemetrytest::reset_world();
    start_broker();
    provision("unit", "unit-pass", {"BatteryReportInterval=30", "LowPowerThreshold=20"});
    ASSERT_TRUE(cycle_until_connected()) << sb.console();
  }
};

// Two threads publish over one session at once. Each frame carries values that can be recomputed
// from its topic or node, so a mixed or cut payload shows up in the comparison.
TEST_F(TelemetryBroker, FramesFromBothThreadsArriveWhole) {
  constexpr int kReports = 1000;   // two batteries: two frames each
  constexpr int kCommands = 1000;  // a diagnosis echo each
  constexpr int kReplies = 100;    // two battery replies each
  // 2 * 1000 + 1000 + 2 * 100 = 3200 messages.
  constexpr size_t kTotal = 2 * kReports + kCommands + 2 * kReplies;
  auto &c = cloud();
  ASSERT_TRUE(c.subscribe(dev_topic("battery", "data/")));
  std::thread report_thread([] {
    for (int i = 0; i < kReports; i++) post_iot_battery_data_message();
  });
  std::thread cloud_thread([] {
    for (int i = 0; i < kCommands; i++) {
      std::string id = "c" + std::to_string(i);
      // The body repeats the low byte of i, so bytes from a neighbouring command's frame would
      // differ.
      Bytes body(64, uint8_t(i));
      Bytes f = cloudtest::request_frame(uint32_t(i), 6, 1001, body);
      iot_cmd_task_handle(id.c_str(), f.data(), int(f.size()));
      // 1000 / 100 = 10, so a battery request goes out at i = 0, 10, ... 990, which makes exactly
      // kReplies of them.
      if (i % (kCommands / kReplies) == 0) {
        Bytes r = cloudtest::request_frame(uint32_t(i), 0, 0, {});
        std::string rid = "b" + std::to_string(i);
        iot_battery_task_handle(rid.c_str(), r.data(), int(r.size()));
      }
    }
  });
  report_thread.join();
  cloud_thread.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Delivery goes on after both threads have ended, so the peer's count is polled. On a time-out
  // the size check below reports how many arrived.
  while (c.all().size() < kTotal && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto all = c.all();
  ASSERT_EQ(all.size(), kTotal);
  // Multi-byte values are little-endian: 10 27 is capacity 10000, 50 is a charge of 80, A0 8C is
  // 36000 and 24 FA, read as signed, is -1500. Battery 2 has slightly different values, so swapped
  // batteries would be noticed.
  const Bytes report1 = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x10, 0x27, 0x50, 0x00, 0xA0, 0x8C, 0x24, 0xFA,
                         0x19, 0x01, 0x1E, 0x00};
  std::map<std::string, int> kinds;
  for (auto &m : all) {
    auto b = from_hex(m.payload);
    ASSERT_TRUE(b) << m.payload;
    if (m.topic == dev_topic("battery", "data/")) {
      ASSERT_EQ(b->size(), size_t(BATTERY_REPORT_SIZE));
      Bytes want = report1;
      if ((*b)[6] == 0x15) {  // battery 2
        want = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x15, 0x11, 0x27, 0x3C, 0x00, 0xA1, 0x8C, 0x23, 0xFA,
                0x1A, 0x01, 0x1E, 0x00};
      }
      EXPECT_EQ(*b, want);
      kinds["report"]++;
    } else if (m.topic.find("/cmd/response/c") != std::string::npos) {
      // The topic ends in the request id and digits hold no 'c', so the last 'c' is where the id
      // starts: "c258" gives 258.
      int i = std::stoi(m.topic.substr(m.topic.rfind('c') + 1));
      // A 13-byte header, then the echoed body. For i = 258 the message id is 02 01 00 00; E9 03
      // is the requested 1001 and 64, 0 the body length.
      Bytes want = {0x01, 0x03, 0x00, 0x0D, uint8_t(i), uint8_t(i >> 8), 0, 0, 6, 0xE9, 0x03, 64, 0};
      want.resize(13 + 64, uint8_t(i));
      EXPECT_EQ(*b, want) << m.topic;
      kinds["cmd"]++;
    } else {
      ASSERT_NE(m.topic.find("/battery/response/b"), std::string::npos) << m.topic;
      int i = std::stoi(m.topic.substr(m.topic.rfind('b') + 1));
      ASSERT_EQ(b->size(), size_t(BATTERY_REPLY_SIZE));
      uint8_t node = (*b)[6];
      Bytes want = {0x01, 0x00, uint8_t(i), uint8_t(i >> 8), 0, 0, node};
      // Past the node byte the whole reply is one fill value, A0 for node 5 and A1 for the other
      // battery, so a single foreign byte fails the comparison.
      want.resize(BATTERY_REPLY_SIZE, node == 0x05 ? 0xA0 : 0xA1);
      EXPECT_EQ(*b, want) << m.topic;
      kinds["reply"]++;
    }
  }
  // Counted by kind as well, since the total alone would hide a lost reply made up for by an extra
  // report.
  EXPECT_EQ(kinds["report"], 2 * kReports);
  EXPECT_EQ(kinds["cmd"], kCommands);
  EXPECT_EQ(kinds["reply"], 2 * kReplies);
}

TEST_F(TelemetryBroker, ExtraDataAskedByTheCloud) {
  auto &c = cloud();
  // Here the request travels through the broker instead of a direct handler call. Its id
  // 0x01020304 must come back low byte first, as 04 03 02 01.
  c.publish(dev_topic("extra_data/request", "x9"), cloudtest::to_hex(cloudtest::request_frame(0x01020304, 0, 0, {})));
  auto m = c.take_topic(dev_topic("extra_data/response", "x9"), 10000);
  ASSERT_TRUE(m);
  auto b = from_hex(m->payload);
  ASSERT_TRUE(b && b->size() == size_t(EXTRA_RESPONSE_SIZE)) << m->payload;
  EXPECT_EQ(Bytes(b->begin(), b->begin() + 10), Bytes({0x01, 0x03, 0x00, 0x0D, 0x04, 0x03, 0x02, 0x01, 0xC2, 0x00}));
  EXPECT_EQ(std::string(b->begin() + 52, b->begin() + 58), "Qubo20");
}

// Event 3 is followed at once by the power-off, which ends the process: when
// the call returns, the broker must already hold the report.
TEST_F(TelemetryBroker, MainBatteryEventReachesTheBrokerBeforeItReturns) {
  // The text stops just before the message id, which changes with each publish. "d0, q1, r0"
  // stands for a first delivery, QoS 1, not retained.
  const std::string want = "Received PUBLISH from " + cloudtest::kImei + " (d0, q1, r0, m";
  const std::string topic = "'" + dev_topic("evt", "data/") + "'";
  auto held = [&] {
    std::string log = broker->log();
    int n = 0;
    for (size_t p = log.find(want); p != std::string::npos; p = log.find(want, p + 1))
      n += log.compare(log.find(',', p + want.size()) + 2, topic.size(), topic) == 0 ? 1 : 0;
    return n;
  };
  for (int i = 1; i <= 20; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(post_iot_event_trigger_message(EVENT_MAIN_BATTERY_LOST), 1);
    // Checked without any wait: polling here would also pass a call that returned before the
    // broker had the report.
    ASSERT_EQ(held(), i);
  }
}

// The report loop with the real online status: nothing while the broker is
// gone, then the first tidy report one full interval after the session is back.
TEST_F(TelemetryBroker, ReportsPauseWhileOfflineAndResumeOneIntervalLater) {
  telemetrytest::with_world([](auto &w) { w.real_online = true; });
  // The interval is counted in check_loop calls: five make one tidy report due, while 1000 keeps
  // battery reports out of the few cycles run here.
  provision("unit", "unit-pass", {"TidyDataInterval=5", "BatteryReportInterval=1000"});
  // Runs the cycles, allows 300 ms for delivery, then counts and clears, so the next call sees its
  // own reports alone.
  auto tidy = [&](cloudtest::CloudPeer &p, int cycles) {
    for (int i = 0; i < cycles; i++) check_loop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int n = 0;
    for (auto &m : p.all()) n += m.topic == dev_topic("tidy", "data/") ? 1 : 0;
    p.clear();
    return n;
  };
  {
    cloudtest::CloudPeer before(broker->url(), "cloud-before");
    ASSERT_TRUE(before.connect() && before.subscribe(dev_topic("tidy", "data/")));
    EXPECT_EQ(tidy(before, 5), 1);
  }
  broker->kill();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The unit notices the lost broker with a delay; cycles run before that could still count as
  // online.
  while (get_mqqt_connected() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(get_mqqt_connected(), 0);
  // Twelve cycles cover two full intervals. Had they been counted, a report would be due within
  // the next four cycles, yet those four must send none and the fifth must send one.
  for (int i = 0; i < 12; i++) EXPECT_EQ(check_loop(), 0);
  ASSERT_TRUE(broker->start());
  ASSERT_TRUE(cycle_until_connected()) << sb.console();
  cloudtest::CloudPeer after(broker->url(), "cloud-after");
  ASSERT_TRUE(after.connect() && after.subscribe(dev_topic("tidy", "data/")));
  EXPECT_EQ(tidy(after, 4), 0);
  EXPECT_EQ(tidy(after, 1), 1);
}

const std::string kIotctl = std::string(IOT_BINARY_DIR) + "/tools/iotctl/iotctl";

// A file that does not exist yet reads as an empty string, so callers can poll for output before
// the program has created it.
std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
int lines(const std::string &s) { return int(std::count(s.begin(), s.end(), '\n')); }
bool has(const std::string &s, const std::string &needle) { return s.find(needle) != std::string::npos; }

// Runs the real iotctl program against the fixture's broker, with the unit in this process
// answering it.
class IotctlTelemetry : public TelemetryBroker {
 protected:
  // iotctl's exit status; its output (standard output and error) in file.
  int iotctl(std::vector<std::string> args, const std::string &file) {
    // The caller's arguments come after the common ones, so a test can add its own --timeout
    // behind the default of 5.
    std::vector<std::string> a = {"--broker", broker->url(), "--imei", cloudtest::kImei, "--timeout", "5"};
    a.insert(a.end(), args.begin(), args.end());
    return testsupport::run_program(testsupport::program_argv(kIotctl, a), file);
  }
  // The same with a fresh file in out (run_program appends).
  int iotctl(std::vector<std::string> args) {
    out = sb.path("/tmp/iotctl." + std::to_string(++runs));
    return iotctl(std::move(args), out);
  }
  // Output file of the latest run; the one-argument iotctl points it at a new name each time, so
  // read it before the next run.
  std::string out;
  int runs = 0;
};

TEST_F(IotctlTelemetry, ExtraAndBatteryPrintEachReply) {
  ASSERT_EQ(iotctl({"extra", "--msg-id", "77"}), 0) << slurp(out);
  std::string o = slurp(out);
  EXPECT_EQ(lines(o), 1) << o;
  for (const char *f : {"\"type\":\"extra_data\",\"msg_id\":77,", "\"iccid\":\"89860012345678901230\"",
                        "\"model\":\"Qubo20\"", "\"gd_software\":\"D0D1D2D3\"", "\"variant\":1}"})
    EXPECT_TRUE(has(o, f)) << f << "\n" << o;
  // Nodes go up by 16 per battery: 0x05, 0x15 and 0x25 are the 5, 21 and 37 expected below.
  telemetrytest::with_world([](auto &w) { w.bat.BatteryNumber = 3; });
  ASSERT_EQ(iotctl({"battery", "--count", "3"}), 0) << slurp(out);
  o = slurp(out);
  EXPECT_EQ(lines(o), 3) << o;
  for (const char *f : {"\"node\":5,", "\"node\":21,", "\"node\":37,", "\"type\":\"battery_response\""})
    EXPECT_TRUE(has(o, f)) << f << "\n" << o;
  // Nothing answers: time-out status.
  telemetrytest::with_world([](auto &w) { w.bat.BatteryNumber = 0; });
  EXPECT_EQ(iotctl({"battery", "--timeout", "1"}), 2) << slurp(out);
}

TEST_F(IotctlTelemetry, WatchDecodesReportsAndEvents) {
  out = sb.path("/tmp/iotctl.watch");
  // Five messages end the watch: one tidy, two battery reports (one per battery), one event and
  // one common. The file name is copied into the thread, which leaves out to the polling below.
  std::thread watch([this, file = out] { EXPECT_EQ(iotctl({"watch", "--count", "5"}, file), 0); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Posting waits until the watcher says it is listening, because MQTT does not pass a
  // non-retained message to a later subscriber and the count of five would not be reached.
  while (!has(slurp(out), "watching") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  post_iot_tidy_data_message();
  post_iot_battery_data_message();
  post_iot_event_trigger_message(3);
  post_iot_common_data_message();
  // Joined before reading, so the file holds the complete output.
  watch.join();
  std::string o = slurp(out);
  for (const char *f : {"\"type\":\"tidy\",\"fix\":false,\"mcc\":460,\"mnc\":1,\"tac\":22136,\"cell\":43981,",
                        "\"type\":\"battery\",\"node\":21,\"capacity\":10001,\"soc\":60,",
                        "\"type\":\"event\",\"code\":3,\"name\":\"main_battery_lost\",\"arg_len\":2,\"arg\":20}",
                        "\"type\":\"common\",\"fix\":false,", "\"alarm\":5,\"mcc\":460,",
                        "{\"soc\":80,\"voltage\":36000,\"current\":-1500,\"temperature\":25,\"charging\":1,"
                        "\"error\":3584}"})
    EXPECT_TRUE(has(o, f)) << f << "\n" << o;
}

}  // namespace
