// Low-power API: the wake-up pipe and its monitor, wake-capable timers and
// the autosleep switch with its USB wake-lock checks, all in a sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "iot/ks_lpm.h"
#include "ks_common_api/lpm/ks_lpm_internal.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

std::mutex g_mu;
std::vector<int> g_events;
std::atomic<size_t> g_stack{0};  // the stack of the thread calling the handler

void on_event(e_ks_lpm_wakeup_type e) {
  pthread_attr_t a;
  size_t stack = 0;
  if (pthread_getattr_np(pthread_self(), &a) == 0) {
    pthread_attr_getstacksize(&a, &stack);
    pthread_attr_destroy(&a);
  }
  g_stack = stack;
  std::lock_guard<std::mutex> g(g_mu);
  g_events.push_back(int(e));
}
std::vector<int> events() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_events;
}

template <class F>
bool wait_for(F f, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

class LpmApi : public ::testing::Test {
 protected:
  testsupport::Sandbox sb;
  std::string pipe_path = sb.path("/tmp/wakemsgid_fifo");
  // The machine's own pipe is never touched: it is only ever made under the root.
  const bool host_pipe_before = ::access("/tmp/wakemsgid_fifo", F_OK) == 0;
  void SetUp() override {
    std::lock_guard<std::mutex> g(g_mu);
    g_events.clear();
  }
  void TearDown() override {
    ks::lpm_stop();
    if (!host_pipe_before) {
      EXPECT_NE(0, ::access("/tmp/wakemsgid_fifo", F_OK)) << "a wake-up pipe on the machine";
    }
  }
  void send(const char *text) {
    int fd = ::open(pipe_path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ssize_t(strlen(text)), ::write(fd, text, strlen(text)));
    ::close(fd);
  }
};

// An existing pipe is reused; "6" calls the handler and prints the RTC-alarm
// line, "9" prints the default line and calls nothing, and each read stands on
// its own (a read of "16" leaves nothing behind for the "5" after it).
TEST_F(LpmApi, PipeEventsReachTheHandler) {
  ASSERT_EQ(0, ::mkfifo(pipe_path.c_str(), 0600));
  ASSERT_EQ(0, KS_Lpm_Init(on_event));
  EXPECT_TRUE(ks::lpm_monitor_running());
  send("6");
  ASSERT_TRUE(wait_for([&] { return sb.console().find("read id is 6, event KS_MDM_RTC_ALARM.") != std::string::npos; }))
      << sb.console();
  EXPECT_EQ(std::vector<int>{6}, events());
  EXPECT_EQ(size_t(1048576), g_stack.load());  // the monitor's own 1 MiB stack
  send("9");
  ASSERT_TRUE(wait_for([&] { return sb.console().find("read id is default.") != std::string::npos; }));
  EXPECT_EQ(std::vector<int>{6}, events());
  send("16");
  ASSERT_TRUE(wait_for([&] { return count_of(sb.console(), "read id is default.") == 2; }));
  send("5");
  ASSERT_TRUE(wait_for([&] { return events().size() == 2; }));
  EXPECT_EQ(5, events()[1]);
  EXPECT_NE(std::string::npos, sb.console().find("read id is 5, event KS_MDM_MCU_GPIO_RESUME."));
  struct stat st{};
  ASSERT_EQ(0, ::stat(pipe_path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);  // reused as found
  ks::lpm_stop();
  EXPECT_FALSE(ks::lpm_monitor_running());
}

// A pipe that is missing is made with mode 0660; one that is a regular file,
// or a symbolic link (even to a pipe), is refused.
TEST_F(LpmApi, PipeMadeOrRefused) {
  ASSERT_EQ(0, KS_Lpm_Init(on_event));
  struct stat st{};
  ASSERT_EQ(0, ::lstat(pipe_path.c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  ks::lpm_stop();
  ::unlink(pipe_path.c_str());

  sb.write("/tmp/wakemsgid_fifo", "6");
  EXPECT_EQ(-1, KS_Lpm_Init(on_event));
  EXPECT_FALSE(ks::lpm_monitor_running());
  EXPECT_NE(std::string::npos, sb.console().find("Failed to Create Pipe, errno:"));
  ::unlink(pipe_path.c_str());

  std::string other = sb.path("/tmp/elsewhere");
  ASSERT_EQ(0, ::mkfifo(other.c_str(), 0600));
  ASSERT_EQ(0, ::symlink(other.c_str(), pipe_path.c_str()));
  sb.clear_console();
  EXPECT_EQ(-1, KS_Lpm_Init(on_event));
  EXPECT_FALSE(ks::lpm_monitor_running());
  EXPECT_NE(std::string::npos, sb.console().find("Failed to Create Pipe, errno:"));
}

std::atomic<int> g_timer_calls{0};
std::atomic<void *> g_timer_param{nullptr};
void on_timer(union sigval v) {
  g_timer_param = v.sival_ptr;
  g_timer_calls++;
}

TEST_F(LpmApi, TimerParametersAndExpiry) {
  timer_t t{};
  int before = plat::timers_alive();
  EXPECT_EQ(-1, KS_Posix_Timer_Enable(&t, on_timer, nullptr, 60, 2));
  EXPECT_NE(std::string::npos, sb.console().find("Param timer_id is Invalid, peridic"));
  EXPECT_EQ(-1, KS_Posix_Timer_Enable(&t, nullptr, nullptr, 60, 1));
  EXPECT_EQ(-1, KS_Posix_Timer_Enable(nullptr, on_timer, nullptr, 60, 1));
  EXPECT_NE(std::string::npos, sb.console().find("Posix Time Param is NUll."));
  EXPECT_EQ(-1, KS_Posix_Timer_Enable(&t, on_timer, nullptr, -1, 0));
  EXPECT_NE(std::string::npos, sb.console().find("Failed to Settime, errno:22"));
  EXPECT_EQ(before, plat::timers_alive());  // nothing made by a refusal

  int param = 0;
  g_timer_calls = 0;
  ASSERT_EQ(0, KS_Posix_Timer_Enable(&t, on_timer, &param, 200 * 60, 1));
  EXPECT_EQ(before + 1, plat::timers_alive());
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_EQ(1, g_timer_calls.load());
  EXPECT_EQ(&param, g_timer_param.load());
  EXPECT_EQ(0, KS_Posix_Timer_Disable(t));
  EXPECT_EQ(-1, KS_Posix_Timer_Disable(t));
  EXPECT_EQ(before, plat::timers_alive());
}

// The journal lines writing under the USB gadget's folder, in order.
std::vector<std::string> dusb_writes(const testsupport::Sandbox &sb) {
  std::vector<std::string> out;
  for (auto &l : sb.journal())
    if (l.find("\"path\":\"/sys/devices/virtual/android_usb/android0/dusb\"") != std::string::npos)
      out.push_back(l.substr(l.find("\"data\":")));
  return out;
}

std::string sources_with_otg(int count) {
  return "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\n"
         "msm_otg\t\t3\t\t3\t\t0\t\t0\t\t" + std::to_string(count) + "\t\t0\n";
}

TEST_F(LpmApi, AutosleepChecksTheUsbLock) {
  struct Case {
    const char *name;
    const char *online;  // nullptr: the node missing
    int otg;             // -1: no msm_otg line
    std::vector<std::string> dusb;
    const char *line;  // a line the console must show
  };
  const std::vector<Case> cases = {
      {"lock held", "0\n", 1, {}, "ks_check_usb_lock:check usb_lock in"},
      {"cable present", "1\n", 0, {}, "ks_check_usb_sta:check usb_sta start"},
      {"cable gone", "0\n", 0, {"\"data\":\"1\"}", "\"data\":\"0\"}"}, "ks_check_usb_sta:suspend usb lock."},
      {"cable gone, count 2", "0\n", 2, {"\"data\":\"1\"}", "\"data\":\"0\"}"}, "suspend usb lock."},
      {"no otg line", "0\n", -1, {}, "ks_check_usb_lock:sscanf error"},
      {"online unreadable", nullptr, 0, {}, "ks_check_usb_sta:cat usb/online error"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Sandbox box;
    if (c.online)
      box.write("/sys/devices/78d9000.usb/power_supply/usb/online", c.online);
    else
      ::unlink(box.path("/sys/devices/78d9000.usb/power_supply/usb/online").c_str());
    box.write("/sys/kernel/debug/wakeup_sources", c.otg < 0 ? "name\tactive_count\n" : sources_with_otg(c.otg));
    EXPECT_EQ(0, KS_Autosleep_Enable());
    EXPECT_EQ("mem", box.read("/sys/power/autosleep"));
    EXPECT_EQ(c.dusb, dusb_writes(box));
    EXPECT_NE(std::string::npos, box.console().find(c.line)) << box.console();
    if (c.otg == 1) {
      EXPECT_EQ(std::string::npos, box.console().find("check usb_sta"));
    }
    EXPECT_NE(std::string::npos, box.console().find("ux[")) << "tagged as the system log shows it";
  }

  // No wakeup sources: the check fails, autosleep still goes on.
  {
    testsupport::Sandbox box;
    ::unlink(box.path("/sys/kernel/debug/wakeup_sources").c_str());
    EXPECT_EQ(0, KS_Autosleep_Enable());
    EXPECT_NE(std::string::npos, box.console().find("ks_check_usb_lock:popen wakeup_sources error"));
    EXPECT_NE(std::string::npos, box.console().find("KS_Autosleep_Enable:check usb no lock !"));
    EXPECT_EQ("mem", box.read("/sys/power/autosleep"));
  }
  // No autosleep node: refused, nothing written.
  {
    testsupport::Sandbox box;
    ::unlink(box.path("/sys/power/autosleep").c_str());
    EXPECT_EQ(-1, KS_Autosleep_Enable());
    EXPECT_NE(std::string::npos, box.console().find("Sysfs node '/sys/power/autosleep' does not exist!"));
    EXPECT_FALSE(box.exists("/sys/power/autosleep"));
  }
}

}  // namespace
