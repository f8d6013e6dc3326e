// The bench program iot-modem-sim: options, the files it makes, its control
// command line, serving another process, and its end on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "support/spawn.h"
#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Deadline for the program to come up or change state: generous for a loaded
// machine and for the emulator of the module build; waits end when it is there.
constexpr int kStartMs = 15000;

// Runs the program (under the emulator of a cross build); its output goes to out_file.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_file) {
  return testsupport::spawn_program(MODEM_SIM_BIN, args, out_file);
}

int wait_exit(pid_t pid) { return testsupport::wait_program(pid); }

std::string read_all(const std::string &p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class Program : public kstest::KsTest {
 protected:
  Program() { start_modem_at_setup_ = false; }
  void TearDown() override {
    kstest::KsTest::TearDown();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_exit(pid_);
    }
  }
  void serve(const std::string &scenario_file) {
    pid_ = spawn({"--root", sb_.root(), "--scenario", scenario_file}, sb_.path("/tmp/modem.out"));
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_for([&] { return sb_.exists("/run/modem.sock") && sb_.exists("/dev/smd7"); }, kStartMs));
  }
  // One "ctl" command line; returns the exit status, the output in *out.
  int ctl_cli(const std::string &command, std::string *out = nullptr) {
    std::vector<std::string> args{"--root", sb_.root(), "ctl"};
    std::istringstream is(command);
    for (std::string w; is >> w;) args.push_back(w);
    std::string file = sb_.path("/tmp/ctl.out");
    int st = wait_exit(spawn(args, file));
    if (out) *out = read_all(file);
    return st;
  }
  pid_t pid_ = -1;
};

TEST_F(Program, ServesTheDefaultScenarioToAnotherProcess) {
  serve(MODEM_SCENARIO_DIR "/default.ini");
  char target[128] = {};
  ASSERT_GT(readlink(sb_.path("/dev/smd7").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;

  char b[40];
  ASSERT_EQ(KS_DEV_GetImei(b, sizeof b), 0);
  EXPECT_STREQ(b, "866123045678901");
  ASSERT_EQ(KS_SIM_GetIMSI(b, sizeof b), 0);
  EXPECT_EQ(std::string(b).rfind("46001", 0), 0u);
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(b, sizeof b, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(b, "China Unicom");
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_READY);
  ASSERT_EQ(KS_DEV_GetDeviceModel(b, sizeof b), 0);  // the AT port of the other process

  // The data call of the default scenario: up after 1 s.
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  E_KS_WWAN_CALL_STATUS_T st = E_KS_WWAN_CALL_STATUS_IDLE;
  ASSERT_TRUE(wait_for(
      [&] { return KS_WWAN_GetDataState(1, &st) == 0 && st == E_KS_WWAN_CALL_STATUS_CONNECTED; }, kStartMs));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  ASSERT_EQ(KS_WWAN_GetDeviceName(1, b, sizeof b), 0);
  EXPECT_STREQ(b, "rmnet_data0");
  KS_wwan_ip_addr_t a;
  ASSERT_EQ(KS_WWAN_GetIPAddr(1, &a), 0);
  const auto *ip = reinterpret_cast<const unsigned char *>(&a.v4.iface_addr_s) + 8;
  const auto *dns = reinterpret_cast<const unsigned char *>(&a.v4.dnsp_addr_s) + 8;
  EXPECT_EQ(std::vector<int>(ip, ip + 4), (std::vector<int>{10, 64, 0, 2}));
  EXPECT_EQ(std::vector<int>(dns, dns + 4), (std::vector<int>{127, 0, 0, 1}));

  // Its control command line.
  std::string out;
  EXPECT_EQ(ctl_cli("status", &out), 0);
  EXPECT_NE(out.find("connected=1"), std::string::npos) << out;
  EXPECT_EQ(ctl_cli("call drop"), 0);
  ASSERT_TRUE(
      wait_for([&] { return KS_WWAN_GetDataState(1, &st) == 0 && st == E_KS_WWAN_CALL_STATUS_IDLE; }, kStartMs));
  EXPECT_EQ(ctl_cli("reg nowhere", &out), 1);
  EXPECT_NE(out.find("ERROR"), std::string::npos);

  // A second modem on the same root is refused.
  pid_t second = spawn({"--root", sb_.root()}, sb_.path("/tmp/second.out"));
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_NE(read_all(sb_.path("/tmp/second.out")).find("another modem serves"), std::string::npos);

  // SIGTERM ends it cleanly and takes its files away.
  kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_), 0);
  pid_ = -1;
  EXPECT_FALSE(sb_.exists("/run/modem.sock"));
  EXPECT_FALSE(sb_.exists("/dev/smd7"));
}

TEST_F(Program, BadOptionsAndScenarios) {
  EXPECT_EQ(wait_exit(spawn({"--scenario", "x"}, sb_.path("/tmp/a.out"))), 2);  // no root
  sb_.write("/tmp/bad.ini", "[network]\nreg = sideways\n");
  EXPECT_EQ(wait_exit(spawn({"--root", sb_.root(), "--scenario", sb_.path("/tmp/bad.ini")}, sb_.path("/tmp/b.out"))), 1);
  EXPECT_NE(read_all(sb_.path("/tmp/b.out")).find("[network] reg = sideways"), std::string::npos);
  EXPECT_EQ(ctl_cli("status"), 1);  // nobody serves
}

TEST_F(Program, SigintEndsItToo) {
  serve(MODEM_SCENARIO_DIR "/default.ini");
  kill(pid_, SIGINT);
  EXPECT_EQ(wait_exit(pid_), 0);
  pid_ = -1;
}

}  // namespace
