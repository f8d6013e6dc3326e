// Reboot, power-off and reload, and the reboot flag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "core/kest_common.h"
#include "core/kest_common_internal.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

// Each test starts with log and system state reset and with a recorder in place of the modem's
// command sender. The code under test may act from helper threads, so what the recorder stores is
// static and guarded by a mutex.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log_reset_for_tests();
    core::system_reset_for_tests();
    {
      // The list is static and outlives each fixture object, so commands from an earlier test have
      // to be dropped here. The lock is needed because a helper thread may be appending at the
      // same time.
      std::lock_guard<std::mutex> g(g_at_mu);
      g_at_sent.clear();
    }
    // The sender captures nothing and uses only static members, so it does not depend on the
    // lifetime of one fixture object. A null command is recorded as an empty string, since
    // building a std::string from null is undefined.
    core::set_at_sender_for_tests([](const char *cmd) {
      std::lock_guard<std::mutex> g(g_at_mu);
      g_at_sent.emplace_back(cmd ? cmd : "");
      return 0;
    });
  }
  void TearDown() override {
    core::system_reset_for_tests();
    core::log_reset_for_tests();
  }
  // Records what the reboot and power-off fallbacks send to the modem.
  static std::vector<std::string> at_sent() {
    // Returns a copy made under the lock, so a test can loop over it while a helper thread goes on
    // appending.
    std::lock_guard<std::mutex> g(g_at_mu);
    return g_at_sent;
  }
  static inline std::mutex g_at_mu;
  static inline std::vector<std::string> g_at_sent;
  // Counts journal lines, not occurrences: a line that holds the needle twice still adds one.
  int journal_count(const std::string &needle) const {
    int n = 0;
    for (const auto &l : sb.journal()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Polls until cond holds (helpers run on their own threads); false after 5 s.
  static bool eventually(const std::function<bool()> &cond) {
    // The steady clock keeps the limit at five real seconds, even if the wall clock is changed
    // meanwhile.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return cond();
  }
  // Built before SetUp and destroyed after TearDown, so both resets run while the sandbox still
  // exists.
  testsupport::Sandbox sb;
};

}  // namespace

TEST_F(SystemTest, RebootFlagRecordsTheUptime) {
  // No uptime file has been written yet, so the call fails with 0 and the flag must stay 0.
  EXPECT_EQ(0, set_reboot_flag());
  EXPECT_NE(std::string::npos, sb.console().find("IOT-DEBUG-"));
  EXPECT_NE(std::string::npos, sb.console().find("set_reboot_flag get system uptime failed.\n"));
  EXPECT_EQ(0, get_reboot_flag());
  sb.write("/proc/uptime", "321.50 100.00\n");
  EXPECT_EQ(1, set_reboot_flag());
  EXPECT_EQ(1, get_reboot_flag());
  // The fraction is dropped: "321.50" is stored as 321.
  EXPECT_EQ(321, core::reboot_up_time());
}

TEST_F(SystemTest, RebootNowFallsBackToTheModem) {
  reboot_system_now();
  // The sandbox records the exit status and the test process lives on, which is why the modem
  // command can be checked after the same call.
  EXPECT_EQ(std::vector<int>{plat::kRestartStatus}, sb.exits());
  EXPECT_EQ(1, journal_count("\"act\":\"reboot\",\"how\":\"reboot_system_now\""));
  EXPECT_GE(journal_count("\"act\":\"sync\""), 1);
  EXPECT_EQ(std::vector<std::string>{"at+RESET\r\n"}, at_sent());
}

TEST_F(SystemTest, DelayedRebootsRunOnTheirOwnThreads) {
  plat::set_time_scale(1000);  // 5 s and 2 s waits become milliseconds
  sb.write("/proc/uptime", "42.00 1.00\n");
  reboot_system();
  // The work happens on another thread, so the test waits for this console text before it looks at
  // the recorded effects.
  ASSERT_TRUE(eventually([&] { return sb.console().find("......at+RESET........") != std::string::npos; }));
  EXPECT_EQ(1, journal_count("\"how\":\"reboot_system\""));
  EXPECT_EQ(std::vector<std::string>{"at+RESET\r\n"}, at_sent());
  // Nothing in this test calls set_reboot_flag, so the flag and the uptime of 42 come from
  // reboot_system itself.
  EXPECT_EQ(1, get_reboot_flag());
  EXPECT_EQ(42, core::reboot_up_time());

  reboot_sys();
  // Exits add up over the whole test, so the expected 2 is one from reboot_system and one from
  // reboot_sys.
  ASSERT_TRUE(eventually([&] { return sb.exits().size() == 2; }));
  EXPECT_EQ(1, journal_count("\"how\":\"reboot_sys\""));
  EXPECT_EQ(1u, at_sent().size());  // no modem fallback for this one
}

TEST_F(SystemTest, ImmediateRebootWritesSysrqDirectly) {
  // A directory where a file is expected makes the write fail even for root, which removing
  // permissions would not do.
  mkdir(sb.path("/proc/sys").c_str(), 0755);
  mkdir(sb.path("/proc/sys/kernel").c_str(), 0755);
  mkdir(sb.path("/proc/sys/kernel/sysrq").c_str(), 0755);  // cannot be written
  EXPECT_EQ(0, reboot_system_immediately());
  EXPECT_NE(std::string::npos, sb.console().find("reboot_system_immediately wirte sysrq error\r\n"));
  rmdir(sb.path("/proc/sys/kernel/sysrq").c_str());
  // With the first path free again, the call gets past the sysrq write and fails at the trigger
  // instead. Either failure gives 0.
  mkdir(sb.path("/proc/sysrq-trigger").c_str(), 0755);
  EXPECT_EQ(0, reboot_system_immediately());
  EXPECT_NE(std::string::npos, sb.console().find("reboot_system_immediately write sysrq-trigger error\r\n"));
  rmdir(sb.path("/proc/sysrq-trigger").c_str());
  EXPECT_EQ(1, reboot_system_immediately());
  EXPECT_EQ("1", sb.read("/proc/sys/kernel/sysrq"));
  EXPECT_EQ("b", sb.read("/proc/sysrq-trigger"));  // the last request
  std::string requests;
  // Each matching line adds the three characters after "data":, which is seven characters long, so
  // a request s adds its letter with both quotes.
  for (const auto &l : sb.journal())
    if (l.find("\"path\":\"/proc/sysrq-trigger\"") != std::string::npos) requests += l.substr(l.find("\"data\":") + 7, 3);
  // Three requests of three characters make the last nine, so lines journalled by the failed calls
  // above do not affect the result.
  EXPECT_EQ("\"s\"\"u\"\"b\"", requests.substr(requests.size() - 9));  // sync, remount, reboot
  EXPECT_EQ(0, journal_count("\"act\":\"shell\""));
}

TEST_F(SystemTest, PowerOff) {
  poweroff_system_now();
  EXPECT_EQ(std::vector<int>{plat::kPoweroffStatus}, sb.exits());
  EXPECT_EQ(1, journal_count("\"act\":\"poweroff\",\"how\":\"poweroff_system_now\""));
  EXPECT_EQ(std::vector<std::string>{"at+Poweroff\r\n"}, at_sent());
  EXPECT_NE(std::string::npos, sb.console().find("......at+Poweroff........"));

  plat::set_time_scale(1000);
  poweroff_system();  // keeps asking the modem every 10 s
  ASSERT_TRUE(eventually([] { return at_sent().size() >= 3; }));
  EXPECT_EQ(1, journal_count("\"how\":\"poweroff_system\""));
  for (const auto &c : at_sent()) EXPECT_EQ("at+Poweroff\r\n", c);
  poweroff_system();  // one loop at a time
  core::system_reset_for_tests();  // stops the loop in its wait and returns once it has left
  size_t n = at_sent().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(n, at_sent().size());
}

TEST_F(SystemTest, ReloadEndsTheProcessWithStatusZero) {
  plat::set_time_scale(1000);
  reload_app();
  // reload_app returns before the process ends, so the exit has to be waited for.
  ASSERT_TRUE(eventually([&] { return !sb.exits().empty(); }));
  EXPECT_EQ(std::vector<int>{0}, sb.exits());
  EXPECT_EQ(1, journal_count("\"act\":\"exit\",\"status\":0,\"why\":\"reload_app\""));
}
