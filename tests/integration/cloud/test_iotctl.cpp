// iotctl against the unit's session through a real broker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "cloud/mqtt_handle.h"
#include "cloud/telemetry.h"
#include "core/event_sink.h"
#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "core/providers.h"
#include "integration/cloud/cloud_fixture.h"
#include "platform/platform.h"
#include "support/broker.h"
#include "support/spawn.h"
#include "unit/cloud/cloud_fakes.h"
#include "update/tarlo_update.h"

// Runs iotctl as a child process while the unit lives in the test process; the two meet only at
// the broker. A case goes through run, which puts the common options before its arguments, spawns
// the tool and waits for its exit status. That is 0 for success, 1 for a refusal by the unit, 2
// for no answer, 3 for bad usage and 4 for a broker that is unreachable or lost. The tool's output
// lands in two files, and the unit's side is checked through its settings, the fakes, the console
// and the hour log.
extern char **environ;

using namespace cloudtest;

namespace {

const std::string kIotctl = std::string(IOT_BINARY_DIR) + "/tools/iotctl/iotctl";

// A file that can't be opened gives an empty string, so the polling loops may call this before the
// child has written anything.
std::string slurp(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Iotctl : public CloudBroker {
 protected:
  void SetUp() override {
    CloudBroker::SetUp();
    start_broker();
    provision();
    ASSERT_TRUE(cycle_until_connected());
    out = sb.path("/tmp/iotctl.out");
  }
  std::vector<std::string> base_args() { return {"--broker", broker->url(), "--imei", kImei, "--timeout", "3"}; }
  // Starts iotctl without waiting, for cases that must act while it runs. Standard output goes to
  // out and standard error to out + ".err". With no stdin_file the child inherits the test's own
  // standard input.
  pid_t spawn(std::vector<std::string> args, const std::string &stdin_file = "") {
    std::vector<std::string> argv = base_args();
    argv.insert(argv.end(), args.begin(), args.end());
    argv = testsupport::program_argv(kIotctl, argv);  // under the emulator of a cross build
    std::vector<char *> a = testsupport::c_argv(argv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdin_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
    // O_TRUNC makes every spawn start with empty files, so a case has to read its output before
    // the next run replaces it.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // A child ended by a signal gives -1, which can't be mistaken for an exit status, as those lie
  // between 0 and 255.
  static int wait_exit(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  int run(std::vector<std::string> args, const std::string &stdin_file = "") {
    return wait_exit(spawn(std::move(args), stdin_file));
  }
  std::string output() { return slurp(out); }
  std::string out;
};

namespace {
// The error_code overload makes a missing directory yield an empty string instead of an exception.
// Files come in no set order, so callers search the text and don't rely on its sequence.
std::string hour_logs(const std::string &dir) {
  std::string all;
  std::error_code ec;
  for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all += slurp(e.path().string());
  return all;
}
int lines_of(const std::string &s) { return int(std::count(s.begin(), s.end(), '\n')); }
}  // namespace

TEST_F(Iotctl, CommandsAndExitStatuses) {
  // 305419896 is 0x12345678: four different bytes, so a swapped byte order on either side would
  // change the number printed.
  EXPECT_EQ(run({"cmd", "diagnosis", "A1B2", "--msg-id", "305419896"}), 0) << slurp(out + ".err");
  std::string line = output();
  EXPECT_NE(line.find("\"type\":\"cmd_response\",\"msg_id\":305419896,\"target\":0,\"cmd\":1001"), std::string::npos)
      << line;
  EXPECT_NE(line.find("\"body\":\"A1B2\"}"), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  // The whole 32-bit range of message ids, also where long has 32 bits.
  EXPECT_EQ(run({"cmd", "diagnosis", "01", "--msg-id", "4294967295"}), 0) << slurp(out + ".err");
  EXPECT_NE(output().find("\"msg_id\":4294967295,"), std::string::npos) << output();
  // 2^32 is one past the largest id; it has to be refused as bad usage, not wrapped to 0.
  EXPECT_EQ(run({"cmd", "diagnosis", "01", "--msg-id", "4294967296"}), 3);

  // 3C00 is 0x003C with the low byte first, hence the 60 stored in the settings. The answer 0100
  // reads the same way as result 1.
  EXPECT_EQ(run({"cmd", "1002", "3C00"}), 0);
  EXPECT_NE(output().find("\"name\":\"report_interval\",\"len\":2,\"body\":\"0100\",\"result\":1"), std::string::npos);
  EXPECT_NE(sb.read("/iot/conf/iot.ini").find("ReportingInterval=60"), std::string::npos);

  fakes().ctrl_ok = 0;
  EXPECT_EQ(run({"cmd", "motor_lock", "0100"}), 1);  // refused
  EXPECT_NE(output().find("\"result\":0"), std::string::npos);

  EXPECT_EQ(run({"cmd", "speaker", "0100", "--timeout", "1"}), 2);  // never answered
  EXPECT_EQ(run({"cmd", "diagnosis", "XYZ"}), 3);
  EXPECT_EQ(run({"cmd", "no_such_command"}), 3);
}

TEST_F(Iotctl, SwitchServerSendsTheTextReversed) {
  EXPECT_EQ(run({"switch-server", "127.0.0.1:1884,bob,pw-ctl"}), 0) << slurp(out + ".err");
  std::string ini = sb.read("/iot/conf/iot.ini");
  // The port and user land in the right fields only if the text was reversed once by iotctl and
  // once more by the unit.
  EXPECT_NE(ini.find("MqttPort=1884"), std::string::npos) << ini;
  EXPECT_NE(ini.find("MqttUserName=bob"), std::string::npos);
  // The answer can reach iotctl before the unit's own thread restarts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sb.exits().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sb.exits().size(), 1u);
  // No supervision cycle has run since the switch, so the session on the first broker still stands
  // and the unit itself refuses this text. Status 1 instead of 3 shows that iotctl passed it on.
  EXPECT_EQ(run({"switch-server", "no-colon-here"}), 1);  // result 0
}

TEST_F(Iotctl, SwitchServerTakesTheNewPasswordFromAFileOrStandardInput) {
  const std::string file = sb.path("/tmp/new-pass");
  // The second line must not become part of the password: the expected setting ends right after
  // the first line.
  std::ofstream(file) << "pw-From-File\nsecond line\n";
  const std::string piped = sb.path("/tmp/piped");
  const std::string here = "127.0.0.1:" + std::to_string(broker->port()) + ",bob";  // the unit comes back here
  std::ofstream(piped) << "pw-From-Stdin\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string stdin_file;
    int rc;
    // Null marks a case that iotctl rejects before sending: the loop then checks the exit status
    // alone, as there is no restart to wait for.
    const char *stored;
  } cases[] = {
      {"file", {"--new-password-file", file, "switch-server", here}, "", 0, "MqttUserPass=pw-From-File\n"},
      {"stdin", {"--new-password-file", "-", "switch-server", here}, piped, 0,
       "MqttUserPass=pw-From-Stdin\n"},
      {"password given twice", {"--new-password-file", file, "switch-server", "127.0.0.1:1886,bob,pw"}, "", 3, nullptr},
      {"missing file", {"--new-password-file", sb.path("/tmp/none"), "switch-server", "127.0.0.1:1887,bob"}, "", 3,
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The sandbox keeps the exits of earlier cases, so each case waits for one more than it
    // started with: the second begins at 1 and expects 2.
    size_t exits = sb.exits().size();
    EXPECT_EQ(run(c.args, c.stdin_file), c.rc) << slurp(out + ".err");
    if (!c.stored) continue;
    EXPECT_NE(sb.read("/iot/conf/iot.ini").find(c.stored), std::string::npos) << sb.read("/iot/conf/iot.ini");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sb.exits().size() == exits && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sb.exits().size(), exits + 1);
    // The recorded exit doesn't end this process, so the session has to be brought up again here,
    // with the new password, before the next case can send.
    set_mqtt_Reregister(1);
    ASSERT_TRUE(cycle_until_connected());
  }
  EXPECT_EQ(sb.read("/iot/conf/iot.ini").find("1886"), std::string::npos);
}

TEST_F(Iotctl, WatchDecodesWhatTheUnitPublishes) {
  pid_t pid = spawn({"watch", "--count", "3"});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // iotctl must be watching before anything is published. A message sent earlier would not be
  // delivered to it, and it would go on waiting for its third one.
  while (slurp(out + ".err").find("watching") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A tidy report without fix, an event and a frame iotctl does not know.
  std::vector<uint8_t> tidy(34, 0);
  tidy[0] = 0x01;
  tidy[1] = 0x01;
  // The low byte comes first: 0xCC + 0x01 * 256 = 204 + 256 = 460.
  tidy[6] = 0xCC;
  tidy[7] = 0x01;  // MCC 460
  tidy[18] = 21;
  tidy[32] = 30;
  std::string t = dev_topic("tidy", "data/"), e = dev_topic("evt", "data/"), c = dev_topic("common", "data/");
  // In the event, 03 is the code, 0200 the argument length 2 and 1400 the argument 0x0014 = 20,
  // each with the low byte first. DEADBEEF matches no known frame and has to come out raw.
  std::string th = to_hex(tidy), eh = "0100FFFFFFFF0302001400", uh = "DEADBEEF";
  EXPECT_EQ(opencpu_mqtt_post(t.data(), th.data(), int(th.size())), 1);
  EXPECT_EQ(opencpu_mqtt_post(e.data(), eh.data(), int(eh.size())), 1);
  EXPECT_EQ(opencpu_mqtt_post(c.data(), uh.data(), int(uh.size())), 1);
  EXPECT_EQ(wait_exit(pid), 0) << slurp(out + ".err");
  std::string lines = output();
  EXPECT_NE(lines.find("\"type\":\"tidy\",\"fix\":false,\"mcc\":460"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"csq\":21"), std::string::npos);
  EXPECT_NE(lines.find("\"interval\":30}"), std::string::npos);
  EXPECT_NE(lines.find("\"type\":\"event\",\"code\":3,\"name\":\"main_battery_lost\",\"arg_len\":2,\"arg\":20}"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\"raw\":\"DEADBEEF\"}"), std::string::npos) << lines;
}

TEST_F(Iotctl, BrokerUnreachable) {
  // The arguments are built by hand because base_args would name the fixture's live broker.
  std::vector<std::string> argv = testsupport::program_argv(
      kIotctl, {"--broker", "tcp://127.0.0.1:" + std::to_string(testsupport::Broker::free_port()), "--imei", kImei,
                "--timeout", "2", "cmd", "diagnosis", "01"});
  EXPECT_EQ(testsupport::run_program(argv, out), 4);
}

}  // namespace

namespace {
// The unit's IMEI for the OTA task and its response topic.
struct OtaIdentity final : providers::Identity {
  // The caller's buffer must hold 20 bytes. The result is the text's length without the
  // terminator, so 15 for a 15-digit IMEI.
  int imei(char *out) override { return snprintf(out, 20, "%s", kImei.c_str()); }
  int iccid(char *) override { return 0; }
  int modem_info(char *) override { return 0; }
};
}  // namespace

TEST_F(Iotctl, OtaSendsTheUrlReversedAndPrintsTheResponse) {
  static OtaIdentity *identity = new OtaIdentity;  // never destroyed: threads may still ask
  providers::install(identity);
  events::install(&cloud::event_sink());
  plat::set_time_scale(1000);  // the 1 s pause between tries
  mLogInit(2, 2);  // the reasons go to the hour log
  // Nothing listens on port 1: three failed downloads, result 0.
  EXPECT_EQ(run({"ota", "8", "http://127.0.0.1:1/fw/GD32.hex", "--msg-id", "77"}), 1) << slurp(out + ".err");
  EXPECT_NE(output().find("\"type\":\"ota_response\",\"msg_id\":77,\"target\":8,\"result\":0}"), std::string::npos)
      << output();
  // The console shows the URL the right way round, so the unit has undone the reversal made by
  // iotctl.
  EXPECT_EQ(console_count("url_Info = http://127.0.0.1:1/fw/GD32.hex"), 1);
  EXPECT_EQ(console_count("## http_get failed"), 3);
  // The type byte follows the reversed URL unchanged.
  EXPECT_EQ(run({"ota", "1", "http://127.0.0.1:1/fw/m.hex", "--mcu-id", "1"}), 1);
  EXPECT_EQ(console_count("mcu_id[0] = 1 "), 1);
  // The unit never answers target 7 (the BLE chip) nor unknown targets: refused before sending.
  EXPECT_EQ(run({"ota", "7", "http://127.0.0.1:1/x", "--timeout", "1"}), 3);
  EXPECT_NE(slurp(out + ".err").find("never answers target 7"), std::string::npos) << slurp(out + ".err");
  // The MCU id travels as one byte, so 256 is the first value that doesn't fit.
  EXPECT_EQ(run({"ota", "1", "http://127.0.0.1:1/x", "--mcu-id", "256"}), 3);
  EXPECT_EQ(run({"ota", "x", "http://127.0.0.1:1/x"}), 3);
  // The logs are copied before the reset, so the checks below don't depend on what the reset does
  // to the files.
  std::string logs = hour_logs(sb.path("/iot/log"));
  core::log_reset_for_tests();
  EXPECT_NE(logs.find("ota 8: result 0: cannot connect to 127.0.0.1:1"), std::string::npos) << logs;
  EXPECT_NE(logs.find("ota 1: result 0: cannot connect to 127.0.0.1:1"), std::string::npos) << logs;
  // The time scale, sink and identity are process-wide, so they are put back for the tests that
  // follow. The casts give nullptr a type, which tells install what is being removed.
  plat::set_time_scale(1.0);
  events::install(static_cast<events::Sink *>(nullptr));
  providers::install(static_cast<providers::Identity *>(nullptr));
}


// Typed bodies carry what the unit reads (decimal seconds as 16-bit little-endian,
// two-byte lock and light, one-byte power); usage errors name the fault in one
// line; each handled command leaves one line with its result and reason in the
// hour log.
TEST_F(Iotctl, TypedBodiesUsageErrorsAndReasonsInTheHourLog) {
  mLogInit(2, 2);  // the service log writes its hour files
  EXPECT_EQ(run({"interval", "report", "60"}), 0) << slurp(out + ".err");
  EXPECT_NE(sb.read("/iot/conf/iot.ini").find("ReportingInterval=60\n"), std::string::npos);
  // 300 needs both bytes: 0x012C goes out as 2C 01. Swapped, it would be stored as 11265, which
  // the 60 above, with its zero high byte, tests less sharply.
  EXPECT_EQ(run({"interval", "battery", "300"}), 0) << slurp(out + ".err");
  EXPECT_NE(sb.read("/iot/conf/iot.ini").find("BatteryReportInterval=300\n"), std::string::npos);

  auto calls = [] {
    std::lock_guard<std::mutex> g(fakes().mu);  // the cloud thread records them
    return fakes().ctrl_calls;
  };
  {
    // Clearing the list makes the indexes below start at the lock command, whatever was recorded
    // before.
    std::lock_guard<std::mutex> g(fakes().mu);
    fakes().ctrl_calls.clear();
  }
  EXPECT_EQ(run({"lock", "on"}), 0) << slurp(out + ".err");
  EXPECT_EQ(run({"light", "off"}), 0) << slurp(out + ".err");
  fakes().ctrl_ok = 0;
  EXPECT_EQ(run({"power", "on"}), 1);
  EXPECT_NE(slurp(out + ".err").find("hour log"), std::string::npos) << slurp(out + ".err");
  fakes().ctrl_ok = 1;
  // No wait is needed: each run returned with the unit's result, which depends on the control
  // call, so all three calls are already recorded.
  auto seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<int, std::vector<uint8_t>>{2, {1, 0}}));
  EXPECT_EQ(seen[1], (std::pair<int, std::vector<uint8_t>>{3, {0, 0}}));
  EXPECT_EQ(seen[2].first, 1);
  // Only the first byte is compared, and at() throws on an empty body instead of reading past its
  // end.
  EXPECT_EQ(seen[2].second.at(0), 1);

  // A refused server switch: the reason names the fault, never the password.
  const std::string pw = "se;cret";
  std::ofstream(sb.path("/tmp/pw")) << pw << "\n";
  // With no password among the arguments, iotctl reads it from standard input. The semicolon is
  // refused by the unit, not by iotctl, hence status 1.
  EXPECT_EQ(run({"switch-server", "127.0.0.1:1884", "bob"}, sb.path("/tmp/pw")), 1) << slurp(out + ".err");

  struct Bad {
    std::vector<std::string> args;
    const char *says;
  };
  const Bad bad[] = {
      {{"interval", "report", "0x3C"}, "decimal"},
      {{"interval", "hourly", "60"}, "not report, tidy, sleep or battery"},
      {{"lock", "maybe"}, "lock wants on or off"},
      {{"ota", "9", "http://127.0.0.1:1/x"}, "never answers target 9"},
      {{"switch-server", "127.0.0.1", "bob"}, "HOST:PORT USER"},
      {{"--timeout"}, "--timeout wants seconds"},
      {{"--bogus", "watch"}, "unknown option --bogus"},
      {{"frobnicate"}, "unknown command"},
  };
  for (const Bad &b : bad) {
    EXPECT_EQ(run(b.args), 3) << b.says;
    std::string err = slurp(out + ".err");
    // Standard error starts empty for every run, so this counts the lines of this one error.
    EXPECT_EQ(lines_of(err), 1) << err;
    EXPECT_NE(err.find(b.says), std::string::npos) << err;
    EXPECT_NE(err.find("see iotctl --help"), std::string::npos) << err;
  }

  std::string logs = hour_logs(sb.path("/iot/log"));
  core::log_reset_for_tests();
  for (const char *line : {"report_interval 60 s: result 1", "battery_interval 300 s: result 1", "lock on: result 1",
                           "light off: result 1", "power on: result 0: the vehicle did not announce",
                           "switch refused: password contains ';'"})
    EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
  EXPECT_EQ(logs.find(pw), std::string::npos);
}

// The broker going away during an update ends the wait at once with exit 4,
// after at most one progress line per change.
TEST_F(Iotctl, OtaEndsWithExit4WhenTheBrokerGoesAway) {
  // Nobody answers for this IMEI, so iotctl waits until the broker stops.
  std::vector<std::string> argv = testsupport::program_argv(
      kIotctl, {"--broker", broker->url(), "--imei", "860000000000001", "ota", "8", "http://127.0.0.1:1/GD32.hex"});
  // Spawned by hand for the other IMEI, and without the 3 s limit of base_args, which could end
  // the wait before the broker stops.
  std::vector<char *> a = testsupport::c_argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The broker may stop only once iotctl is waiting for the answer. Stopped earlier, it could look
  // unreachable from the start, which gives the same exit status but not the lost connection
  // checked below.
  while (slurp(out + ".err").find("waiting up to") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  broker->stop();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_exit(pid), 4) << slurp(out + ".err");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  std::string err = slurp(out + ".err");
  EXPECT_NE(err.find("connection to the broker lost"), std::string::npos) << err;
  EXPECT_LE(lines_of(err), 3) << err;
}
