// The platform layer's sandbox root: replaced while other threads map paths,
// and the private root of a process that never chose one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace {

bool is_dir(const std::string &p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PlatformRoot, ReplacedWhileOtherThreadsMapPaths) {
  testsupport::Sandbox a, b;  // the later one is current; both trees exist
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string p = plat::path("/iot/conf/iot.ini");
        if (p != a.root() + "/iot/conf/iot.ini" && p != b.root() + "/iot/conf/iot.ini") ++wrong;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) plat::set_root(i % 2 ? a.root() : b.root());
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(0, wrong);
  plat::set_root(b.root());
}

// Runs body in a child process; its exit status.
int in_child(void (*body)(int fd), std::string *said) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    body(p[1]);
    std::exit(0);  // exit handlers run, as at a normal end
  }
  ::close(p[1]);
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) said->append(buf, size_t(n));
  ::close(p[0]);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

void say(int fd, const std::string &s) {
  if (::write(fd, s.data(), s.size()) < 0) std::_Exit(3);
}

// A process that loads the layer without a root gets a private tree at first
// use only, removed when it exits (not when a child forked from it exits).
TEST(PlatformRoot, PrivateRootMadeAtFirstUseAndRemovedAtExit) {
  std::string said;
  int st = in_child(
      [](int fd) {
        // Forked from this test process, which chose roots: start over as a
        // process that never did.
        if (!plat::root_is_set()) std::_Exit(4);
        plat::set_root("");
        std::string root = plat::root();
        say(fd, root + "\n");
        if (!is_dir(root + "/iot/conf")) std::_Exit(5);
        pid_t g = ::fork();
        if (g == 0) std::exit(0);  // a child of it ends first
        int ws = 0;
        ::waitpid(g, &ws, 0);
        if (!is_dir(root)) std::_Exit(6);
      },
      &said);
  ASSERT_EQ(0, st) << said;
  std::string root = said.substr(0, said.find('\n'));
  EXPECT_EQ(0u, root.rfind("/tmp/iotsvr-root-", 0)) << root;
  EXPECT_FALSE(is_dir(root)) << root << " left behind";
}

}  // namespace

// ---- timers ----
namespace {

struct Count {
  std::atomic<int> n{0};
  std::atomic<int> arg{0};
};
void count_cb(union sigval v) {
  auto *c = static_cast<Count *>(v.sival_ptr);
  c->n++;
}

// Clock ids of the alarm clocks, which would arm the machine's wake alarm.
bool holds_alarm_timer(std::string *what) {
  std::ifstream f("/proc/self/timers");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("clock:", 0) == 0) {
      int id = std::atoi(line.c_str() + 6);
      if (id == 8 || id == 9) {
        *what = line;
        return true;
      }
    }
  }
  return false;
}

template <class F>
bool wait_for(F f, int ms = 5000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace

// One-shot and periodic timers on the host: fired at once by a test, the time
// scale shortening the wait, deletion (also from the callback) ending them, and
// no alarm-clock timer ever seen by the kernel.
TEST(PlatformTimer, FiresStopsAndNeverArmsAnAlarm) {
  testsupport::Sandbox sb;
  Count once, rep;
  union sigval a, b;
  a.sival_ptr = &once;
  b.sival_ptr = &rep;
  timer_t t1{}, t2{};
  // An hour away: only the test's fire makes it expire.
  ASSERT_EQ(0, plat::timer_start(&t1, count_cb, a, 3600 * 1000, 0));
  ASSERT_EQ(0, plat::timer_start(&t2, count_cb, b, 3600 * 1000, 3600 * 1000));
  EXPECT_EQ(2, plat::timers_alive());
  std::string alarm;
  EXPECT_FALSE(holds_alarm_timer(&alarm)) << alarm;

  EXPECT_EQ(2, plat::fire_timers());
  EXPECT_EQ(1, once.n.load());
  EXPECT_EQ(1, rep.n.load());
  // The one-shot is spent; the periodic one fires again.
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_EQ(1, once.n.load());
  EXPECT_EQ(2, rep.n.load());

  EXPECT_EQ(0, plat::timer_stop(t1));
  EXPECT_EQ(0, plat::timer_stop(t2));
  EXPECT_EQ(-1, plat::timer_stop(t2));  // not ours any more
  EXPECT_EQ(0, plat::fire_timers());
  EXPECT_EQ(0, plat::timers_alive());

  // 60 s periods at a scale of 6000 pass in 10 ms each.
  plat::set_time_scale(6000);
  Count fast;
  union sigval c;
  c.sival_ptr = &fast;
  timer_t t3{};
  ASSERT_EQ(0, plat::timer_start(&t3, count_cb, c, 60 * 1000, 60 * 1000));
  EXPECT_TRUE(wait_for([&] { return fast.n.load() >= 3; }));
  EXPECT_EQ(0, plat::timer_stop(t3));
  int after = fast.n.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(after, fast.n.load());
  plat::set_time_scale(1);

  // A callback deleting its own timer.
  static timer_t self{};
  static std::atomic<int> self_runs{0};
  union sigval none{};
  ASSERT_EQ(0, plat::timer_start(&self, [](union sigval) {
    self_runs++;
    plat::timer_stop(self);
  }, none, 3600 * 1000, 1000));
  EXPECT_EQ(1, plat::fire_timers());
  EXPECT_EQ(1, self_runs.load());
  EXPECT_EQ(0, plat::timers_alive());

  timer_t bad{};
  EXPECT_EQ(-1, plat::timer_start(&bad, nullptr, none, 1000, 0));
}

// A prepared root holds the power and USB nodes of a module on USB power;
// preparing it again keeps what was changed in it.
TEST(PlatformRoot, PlantsPowerAndUsbNodes) {
  testsupport::Sandbox sb;
  EXPECT_EQ("off\n", sb.read("/sys/power/autosleep"));
  EXPECT_TRUE(sb.exists("/sys/power/wake_lock"));
  EXPECT_TRUE(sb.exists("/sys/power/wake_unlock"));
  EXPECT_TRUE(sb.exists("/sys/devices/virtual/android_usb/android0/dusb"));
  EXPECT_TRUE(sb.exists("/sys/devices/virtual/android_usb/android0/enable"));
  EXPECT_EQ("1\n", sb.read("/sys/devices/78d9000.usb/power_supply/usb/online"));
  EXPECT_NE(std::string::npos, sb.read("/sys/kernel/debug/wakeup_sources").find("\nmsm_otg\t"));
  sb.write("/sys/devices/78d9000.usb/power_supply/usb/online", "0\n");
  plat::set_root(sb.root());
  EXPECT_EQ("0\n", sb.read("/sys/devices/78d9000.usb/power_supply/usb/online"));

  // Writes are journaled in order; open and write failures are told apart.
  EXPECT_EQ(0, plat::write_file_checked("/sys/power/autosleep", std::string_view("mem", 3)));
  EXPECT_EQ("mem", sb.read("/sys/power/autosleep"));
  EXPECT_EQ(-1, plat::write_file_checked("/sys/power", "x"));  // a directory
  auto j = sb.journal();
  ASSERT_GE(j.size(), 2u);
  EXPECT_NE(std::string::npos, j[j.size() - 2].find("\"path\":\"/sys/power/autosleep\",\"data\":\"mem\""));
}
