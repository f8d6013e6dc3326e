// The main job: the unit started through the launcher next to the simulated
// modem program dials at start-up; its console and journal show the default
// route and the name servers it set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"

namespace {

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// mkdtemp creates the directory and fills in the X's of the local buffer, so path holds the real
// name. The tree goes when the object leaves scope, unless IOT_KEEP_SANDBOX is set; even an empty
// value keeps it.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/iot-cellular-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    if (!getenv("IOT_KEEP_SANDBOX")) {
      // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// Runs a program (through the emulator of a cross build) with its output in a file.
pid_t spawn(const std::string &program, const std::vector<std::string> &program_args, const std::string &out) {
  std::vector<std::string> args = testsupport::program_argv(program, program_args);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> av = testsupport::c_argv(args);
    execvp(av[0], av.data());
    // Reached only when execvp fails. _exit leaves the forked copy of the test process without
    // running its exit handlers or flushing its inherited stdio buffers.
    _exit(127);
  }
  return pid;
}

// Gives the child about 5 s (250 polls of 20 ms) to exit on sig, then kills it and reaps it with a
// blocking wait. The guard on pid matters because kill() with 0 or a negative value addresses a
// group of processes.
void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int st = 0;
  for (int i = 0; i < 250; i++) {
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// Polls every 20 ms, so 5000 ms means 250 rounds, and tests once more after the last sleep. Time
// spent in cond itself comes on top of ms.
bool wait_for(const std::function<bool()> &cond, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace

TEST(CellularMain, UnitDialsAtStartUpAndSetsRouteAndDns) {
  TempDir d;
  std::string root = d.path + "/root";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/iot").c_str(), 0755);
  mkdir((root + "/iot/conf").c_str(), 0755);
  // activated; time from the loopback only; no broker configured
  std::ofstream(root + "/iot/conf/iot.ini") << "[IotCfg]\nWorkingMode=1\nNtpServers=127.0.0.1\n";

  std::string modem_out = d.path + "/modem.console";
  pid_t modem = spawn(MODEMSIM_BIN, {"--root", root, "--scenario", MODEM_SCENARIO}, modem_out);
  // The unit dials as it starts, so both the simulator's socket and its device node must exist
  // before the unit is spawned.
  ASSERT_TRUE(wait_for([&] { return exists(root + "/run/modem.sock") && exists(root + "/dev/smd7"); }, 10000))
      << slurp(modem_out);

  std::string unit_out = d.path + "/unit.console";
  pid_t unit = spawn(IOTSVR_BIN, {"--root", root, "--once"}, unit_out);
  const std::string journal = root + "/run/platform.journal";
  const std::string route =
      "\"act\":\"tool\",\"argv\":[\"ip\",\"route\",\"add\",\"default\",\"via\",\"10.64.0.2\",\"dev\",\"rmnet_data0\"]";
  // A journal that does not exist yet reads as an empty string, so polling can begin before the
  // unit has written anything.
  bool dialled = wait_for([&] { return slurp(journal).find(route) != std::string::npos; }, 60000);
  bool dns = wait_for([&] { return exists(root + "/etc/resolv.conf"); }, 5000);
  // The texts are collected while both programs still run, and both are stopped before the first
  // assertion on them, so a failure there leaves no child behind.
  std::string console = slurp(unit_out);
  std::string jtext = slurp(journal);
  std::string resolv = slurp(root + "/etc/resolv.conf");
  stop(unit, SIGINT);
  stop(modem, SIGTERM);

  ASSERT_TRUE(dialled) << jtext << "\n---- console ----\n" << console << "\n---- modem ----\n" << slurp(modem_out);
  EXPECT_TRUE(dns);
  EXPECT_EQ("nameserver 127.0.0.1\nnameserver 127.0.0.1\n", resolv);
  EXPECT_NE(std::string::npos, jtext.find("\"act\":\"write\",\"path\":\"/etc/resolv.conf\"")) << jtext;
  EXPECT_NE(std::string::npos, console.find("KS_WWAN_SetAPN:0 key[46001] apn[3gnet]")) << console;
  EXPECT_NE(std::string::npos, console.find("Interface IPV4 address =10.64.0.2\n")) << console;
  EXPECT_NE(std::string::npos, console.find("Primary DNS address  =127.0.0.1\n")) << console;
  EXPECT_NE(std::string::npos, console.find("######### APN1 status:2 !  ######")) << console;
  EXPECT_EQ(std::string::npos, jtext.find("\"act\":\"reboot\"")) << jtext;
}
