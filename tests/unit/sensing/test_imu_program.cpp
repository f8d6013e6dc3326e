// The bench program iot-imu-sim: the tree it builds, its control line
// (--send), faults at run time, bad options and its end on SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/control.h"
#include "imu/imu_sim.h"
#include "support/sandbox.h"
#include "support/spawn.h"

namespace {

namespace fs = std::filesystem;

// Generous for a loaded machine and for the emulator of the module build.
constexpr auto kWait = std::chrono::seconds(15);

// Polls every 20 ms until the condition holds, and returns false once kWait has passed. The
// condition is tested before the clock, so it is tried at least once.
template <class F>
bool wait_for(F &&f) {
  auto end = std::chrono::steady_clock::now() + kWait;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Keeps at most one long-running simulator in pid_, while run() and send() start short-lived
// copies of the same program and wait for their end.
class ImuProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    // The check matters: kill() with -1, the value when nothing was started, would signal every
    // process the test may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      testsupport::wait_program(pid_);
    }
  }
  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::string file = sb_.path("/tmp/imu-send.out");
    // The output file is read only after the program has ended, so the text is complete.
    int st = testsupport::wait_program(testsupport::spawn_program(IMU_SIM_BIN, args, file));
    if (out) {
      std::ifstream f(file);
      std::stringstream ss;
      ss << f.rdbuf();
      *out = ss.str();
    }
    return st;
  }
  // The shared root is what leads the sender to the running simulator, whose socket lies under it.
  int send(const std::string &cmd, std::string *out = nullptr) { return run({"--root", sb_.root(), "--send", cmd}, out); }
  std::string node(int n, const char *attr) const {
    return sb_.path("/sys/devices/virtual/input/input" + std::to_string(n) + "/" + attr);
  }
  testsupport::Sandbox sb_;
  int pid_ = -1;
};

}  // namespace

TEST_F(ImuProgram, ServesTheTreeAndTakesControlCommands) {
  // A stale device from an earlier run is replaced: the tree is built afresh.
  sb_.write("/sys/devices/virtual/input/input2/name", "stale\n");
  sb_.write("/sys/devices/virtual/input/input2/leftover", "x\n");
  pid_ = testsupport::spawn_program(
      IMU_SIM_BIN, {"--root", sb_.root(), "--family", "icm42607", "--accel", "2", "--gyro", "0", "--scenario", "moved"},
      sb_.path("/tmp/imu.out"));
  ASSERT_GT(pid_, 0);
  // The socket serves as the sign of readiness; the checks below read the tree at once, so it must
  // be complete by then.
  ASSERT_TRUE(wait_for([&] { return sb_.exists("/run/imu-sim.sock"); }));
  EXPECT_EQ("icm42607_accel\n", sb_.read("/sys/devices/virtual/input/input2/name"));
  EXPECT_EQ("icm42607_gyro\n", sb_.read("/sys/devices/virtual/input/input0/name"));
  EXPECT_FALSE(sb_.exists("/sys/devices/virtual/input/input2/leftover"));
  EXPECT_TRUE(sb_.exists("/sys/devices/virtual/input/input1/name")) << "an unrelated device";
  EXPECT_TRUE(sb_.exists("/sys/bus/i2c/drivers/bmi160/codec_power"));
  for (const char *a : {"enable", "acc_range", "acc_odr", "anymot_threshold", "anymot_duration", "temperature"})
    EXPECT_TRUE(fs::is_regular_file(node(2, a))) << a;
  for (const char *a : {"gyro_enable", "gyro_value", "gyro_range", "gyro_odr"}) EXPECT_TRUE(fs::is_regular_file(node(0, a))) << a;

  // Moving: the samples change, whole lines of three numbers.
  std::string first = sb_.read("/sys/devices/virtual/input/input2/acc_value");
  ASSERT_TRUE(wait_for([&] { return sb_.read("/sys/devices/virtual/input/input2/acc_value") != first; }));
  int x, y, z;
  EXPECT_EQ(3, sscanf(sb_.read("/sys/devices/virtual/input/input2/acc_value").c_str(), "%d %d %d", &x, &y, &z));

  std::string out;
  EXPECT_EQ(0, send("status", &out));
  EXPECT_EQ(0u, out.rfind("ok scenario moved faults 0x0", 0)) << out;
  EXPECT_EQ(0, send("fault unreadable on"));
  // Checked without waiting, so the fault must be in place before the sender exits.
  EXPECT_TRUE(fs::is_directory(node(2, "acc_value")));
  EXPECT_EQ(0, send("fault garbage on"));
  // One command clears both faults set above; the sample file is given time to come back.
  EXPECT_EQ(0, send("faults off"));
  ASSERT_TRUE(wait_for([&] { return fs::is_regular_file(node(2, "acc_value")); }));
  // A command the simulator rejects ends the sender with 1, whereas bad options end the program
  // with 2.
  EXPECT_EQ(1, send("scenario bogus", &out));
  EXPECT_EQ(0u, out.rfind("error", 0)) << out;

  kill(pid_, SIGTERM);
  EXPECT_EQ(0, testsupport::wait_program(pid_));
  // The process has been waited for and its number may be reused, so TearDown must not signal it
  // again.
  pid_ = -1;
  EXPECT_FALSE(sb_.exists("/run/imu-sim.sock"));
  EXPECT_EQ(1, send("status")) << "nobody serves the root any more";
}

// Three separate reasons: an unknown scenario, both sensors on the same input device, and no
// --root.
TEST_F(ImuProgram, RefusesBadOptions) {
  EXPECT_EQ(2, run({"--root", sb_.root(), "--scenario", "flying"}));
  EXPECT_EQ(2, run({"--root", sb_.root(), "--accel", "1", "--gyro", "1"}));
  EXPECT_EQ(2, run({"--scenario", "still"}));
}

// The --send clients of every simulator: one deadline for the whole reply,
// also against a peer that trickles bytes and never ends its line, and the
// failure said in one line.
TEST(SimControlExchange, TimesOutAndSaysSo) {
  testsupport::Sandbox sb;
  const std::string path = sb.path("/run/peer.sock");
  bool bind_failed = false;
  int lfd = simcommon::listen_control(path, 4, &bind_failed);
  ASSERT_GE(lfd, 0);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    // First connection silent for 0.4 s, the second one a byte every 50 ms for 3 s.
    for (int conn = 0; conn < 2; ++conn) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      simcommon::read_request(c, 0);
      for (int i = 0; i < (conn == 0 ? 8 : 60) && !done; ++i) {
        if (conn == 1) simcommon::write_text(c, "o");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      close(c);
    }
  });
  struct Case {
    const char *what;
    int wait_ms;
  } cases[] = {{"silent", 300}, {"trickling", 1000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(simcommon::Reach::timed_out, simcommon::exchange(path, "status", c.wait_ms, reply));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.wait_ms + 1000));
  }
  EXPECT_EQ("no reply from " + path + " within 300 ms", simcommon::reach_text(simcommon::Reach::timed_out, path, 300));
  done = true;
  peer.join();
  simcommon::close_control(lfd, path);
}

// A second start of a running simulator changes nothing.
TEST(ImuSimStart, SecondStartDoesNothing) {
  testsupport::Sandbox sb;
  imusim::Options o;
  o.root = sb.root();
  imusim::ImuSim sim(o);
  std::string err;
  ASSERT_TRUE(sim.start(&err)) << err;
  const std::string name = sb.read("/sys/devices/virtual/input/input" + std::to_string(o.accel_dev) + "/name");
  EXPECT_TRUE(sim.start(&err)) << err;
  EXPECT_EQ(name, sb.read("/sys/devices/virtual/input/input" + std::to_string(o.accel_dev) + "/name"));
  sim.stop();
}
