// The whole unit started through the launcher in a sandbox, as the main job runs it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/spawn.h"

namespace {

// Starts the product in child processes and judges it by what it leaves behind: console text, log
// files, the platform journal and the wait status. Two tests run the launcher through
// start_launcher, poll its console file with wait_for and end it with stop; the other two load the
// library in a forked child through in_child and look at the exit status. Each run gets its own
// TempDir, which must outlive the process using it. A missing file reads as an empty string, so
// polling may begin before the child has created it.
std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// A fresh directory per run. mkdtemp writes the final name into its argument, hence the local
// array. The error_code form of remove_all keeps the destructor from throwing, and setting
// IOT_KEEP_SANDBOX leaves the files for inspection.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/iot-startup-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    if (!getenv("IOT_KEEP_SANDBOX")) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// Allows 250 polls of 20 ms, about 5 s, for an orderly end after SIGINT, then kills. Either way
// the child is reaped and *status holds the raw wait status.
void stop_process(pid_t pid, int *status) {
  kill(pid, SIGINT);
  for (int i = 0; i < 250; i++) {
    if (waitpid(pid, status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
}

// A started launcher; stopped when the run goes out of scope, so that a
// failed assertion does not leave it running.
struct LauncherRun {
  pid_t pid = -1;
  std::string out;  // console file
  int status = -1;
  // Set once the child has been reaped, so that the destructor does not signal a process number
  // the system may have given to another process.
  bool stopped = false;
  LauncherRun() = default;
  LauncherRun(LauncherRun &&o) noexcept : pid(o.pid), out(std::move(o.out)), status(o.status), stopped(o.stopped) {
    // The moved-from object must give up the pid, or its destructor would stop the launcher that
    // the new owner is using.
    o.pid = -1;
  }
  LauncherRun(const LauncherRun &) = delete;
  LauncherRun &operator=(const LauncherRun &) = delete;
  ~LauncherRun() {
    if (pid > 0 && !stopped) stop_process(pid, &status);
  }
};

// The run's sanitizer options with more after them (a later option wins).
std::string san_options(const char *var, const char *extra) {
  const char *cur = getenv(var);
  std::string v = std::string(var) + "=";
  if (cur && *cur) v = v + cur + ":";
  return v + extra;
}

LauncherRun start_launcher(const std::string &root, const std::vector<std::string> &extra, bool guard) {
  LauncherRun r;
  r.out = root + ".console";
  r.pid = fork();
  if (r.pid == 0) {
    int fd = open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> env;
    if (guard) {
      env = {"LD_PRELOAD=" IOT_GUARD_SHIM, "IOT_GUARD_ROOT=" + root, "IOT_GUARD_LOG=" + root + ".violations",
             // The guard refuses the sanitizers' log files: under it their
             // reports go to the console, which the test reads.
             san_options("ASAN_OPTIONS", "verify_asan_link_order=0:log_path=stderr"),
             san_options("TSAN_OPTIONS", "log_path=stderr"), san_options("UBSAN_OPTIONS", "log_path=stderr")};
    }
    std::vector<std::string> args = {"--root", root, "--once"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Under the emulator of a cross build the environment goes to the program only.
    testsupport::ProgramCommand cmd = testsupport::program_command(IOTSVR_BIN, args, env);
    for (auto &e : cmd.env) putenv(strdup(e.c_str()));
    std::vector<char *> av = testsupport::c_argv(cmd.argv);
    execvp(av[0], av.data());
    _exit(127);
  }
  return r;
}

// Polls every 20 ms, so 60000 ms means 3000 tries, and checks once more at the end. Time spent in
// cond comes on top of the limit.
bool wait_for(const std::function<bool()> &cond, int ms) {
  for (int i = 0; i < ms / 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

void stop(LauncherRun &r) {
  stop_process(r.pid, &r.status);
  r.stopped = true;
}

std::string hour_log(const std::string &root) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char p[128];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01.
  snprintf(p, sizeof p, "/iot/log/%04d%02d%02d/%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
  return root + p;
}

// powerctl on a root: its exit status, its output in *out.
int powerctl(const std::string &root, const std::vector<std::string> &args, std::string *out) {
  std::string file = root + ".powerctl";
  std::vector<std::string> a = {"--root", root};
  a.insert(a.end(), args.begin(), args.end());
  int st = testsupport::wait_program(testsupport::spawn_program(POWERCTL_BIN, a, file));
  if (out) *out = slurp(file);
  unlink(file.c_str());
  return st;
}

// The clock ids of the POSIX timers a process holds (/proc/<pid>/timers).
std::vector<int> timer_clocks(pid_t pid) {
  std::vector<int> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/timers");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("clock:", 0) == 0) out.push_back(atoi(line.c_str() + 6));
  return out;
}

// The service process the launcher started.
pid_t service_pid(pid_t launcher) {
  std::ifstream f("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children");
  pid_t child = -1;
  f >> child;
  return child;
}

}  // namespace

// The whole unit, with the low-power machine started as a host starts it
// (iotsvr --lpm) and driven by powerctl: nothing reaches the machine, no alarm
// timer is held, no pipe is made outside the sandbox.
TEST(Startup, RunsInSandboxAndNothingReachesTheMachine) {
  TempDir d;
  std::string root = d.path + "/root";
  const bool pipe_before = exists("/tmp/wakemsgid_fifo");
  LauncherRun r = start_launcher(root, {"--lpm"}, true);
  ASSERT_TRUE(wait_for([&] { return slurp(r.out).find("IoT Version:RQ218.090T.v1.2.2.1.2023.11.21") != std::string::npos; }, 60000))
      << slurp(r.out);
  // Start-up ends with the out-of-memory protection: a few supervision rounds after it.
  bool oom = wait_for([&] { return slurp(root + "/run/platform.journal").find("oom_adj") != std::string::npos; }, 120000);
  // The low-power machine starts once the start-up is done; on the bench the
  // unit runs on main power, so it stays in state 3.
  bool lpm = wait_for([&] { return slurp(r.out).find("init_lpm *** mBackupBattery_interval:12000") != std::string::npos; }, 60000);
  std::string said;
  EXPECT_TRUE(wait_for([&] { return powerctl(root, {"status"}, &said) == 0 && said == "state 3\n"; }, 20000)) << said;
  EXPECT_EQ(0, powerctl(root, {"event", "6"}, &said)) << said;
  EXPECT_TRUE(wait_for([&] { return slurp(r.out).find("read id is 6, event KS_MDM_RTC_ALARM.") != std::string::npos; }, 10000));
  EXPECT_EQ(0, powerctl(root, {"event", "9"}, &said)) << said;
  EXPECT_TRUE(wait_for([&] { return slurp(r.out).find("read id is default.") != std::string::npos; }, 10000));
  EXPECT_EQ(0, powerctl(root, {"fire"}, &said)) << said;
  EXPECT_EQ("fired 1\n", said);
  EXPECT_TRUE(wait_for([&] { return slurp(hour_log(root)).find("posix_timer_hander main battery online, don't report.") != std::string::npos; }, 10000));
  EXPECT_EQ(0, powerctl(root, {"usb", "off"}, &said)) << said;
  EXPECT_EQ("0\n", slurp(root + "/sys/devices/78d9000.usb/power_supply/usb/online"));
  EXPECT_EQ(2, powerctl(root, {"event", "x"}, &said));
  EXPECT_NE(std::string::npos, said.find("powerctl: event wants a number, not 'x'")) << said;
  EXPECT_EQ(1, powerctl(root, {"event", "10000"}, &said));
  pid_t svc = service_pid(r.pid);
  ASSERT_GT(svc, 0);
  for (int c : timer_clocks(svc)) EXPECT_TRUE(c != CLOCK_REALTIME_ALARM && c != CLOCK_BOOTTIME_ALARM) << c;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::string console = slurp(r.out);
  stop(r);
  EXPECT_TRUE(oom) << console;
  EXPECT_TRUE(lpm) << console;
  EXPECT_FALSE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127) << console;

  std::string violations = slurp(root + ".violations");
  EXPECT_EQ("", violations) << "attempts outside the sandbox:\n" << violations;
  if (!pipe_before) {
    EXPECT_FALSE(exists("/tmp/wakemsgid_fifo")) << "a wake-up pipe on the machine";
  }
  EXPECT_TRUE(exists(root + "/tmp/wakemsgid_fifo"));
  for (const char *report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
    EXPECT_EQ(std::string::npos, console.find(report)) << console;

  std::string journal = slurp(root + "/run/platform.journal");
  EXPECT_NE(std::string::npos, journal.find("\"act\":\"start\"")) << journal;
  EXPECT_NE(std::string::npos, journal.find("\"data\":\"-17\"")) << journal;
  EXPECT_EQ(std::string::npos, journal.find("\"act\":\"reboot\"")) << journal;
  EXPECT_NE(std::string::npos, journal.find("\"path\":\"/sys/power/wake_lock\",\"data\":\"LPM_LOCK_KEY 1000")) << journal;
  EXPECT_NE(std::string::npos, console.find("Runing lib:")) << console;
  EXPECT_TRUE(exists(hour_log(root))) << "no hour log " << hour_log(root);
}

TEST(Startup, LibraryChoiceAndRunningType) {
  struct Case {
    const char *record;   // content of /iot/conf/libiot.ini, or nullptr
    const char *install;  // library copies placed under the root
    const char *want;
  } cases[] = {
      {nullptr, "", "nt[0]"},
      {nullptr, "/iot/lib/libIotSvr.so", "Runing lib:/iot/lib/libIotSvr.so,nt[1]"},
      {"/iot/lib/libIotSvrEx.so\n", "/iot/lib/libIotSvrEx.so", "Runing lib:/iot/lib/libIotSvrEx.so,nt[2]"},
      // a record naming anything else is ignored
      {"/tmp/evil.so", "/iot/lib/libIotSvr.so", "Runing lib:/iot/lib/libIotSvr.so,nt[1]"},
  };
  // Each case has its own root, so a library or record from one cannot influence the choice in the
  // next.
  for (const auto &c : cases) {
    TempDir d;
    std::string root = d.path + "/root";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/iot").c_str(), 0755);
    // The directories are made by hand because an ofstream does not create missing ones.
    mkdir((root + "/iot/lib").c_str(), 0755);
    mkdir((root + "/iot/conf").c_str(), 0755);
    if (*c.install) {
      std::ifstream src(IOTSVR_LIB, std::ios::binary);
      std::ofstream dst(root + c.install, std::ios::binary);
      dst << src.rdbuf();
    }
    // The temporary stream is closed at the end of this statement, so the record is on disk before
    // the launcher starts.
    if (c.record) std::ofstream(root + "/iot/conf/libiot.ini") << c.record;
    LauncherRun r = start_launcher(root, {}, false);
    bool seen = wait_for([&] { return slurp(r.out).find(c.want) != std::string::npos; }, 20000);
    stop(r);
    EXPECT_TRUE(seen) << c.want << "\n" << slurp(r.out);
  }
}

// The exported entry and crash handler, driven in a child process that loads the
// product exactly as the launcher does.
static int in_child(const std::function<void(void *)> &body, const std::string &root, std::string *console) {
  std::string out = root + "/child.console";  // removed with the root
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    void *h = dlopen(IOTSVR_LIB, RTLD_NOW);
    // 126 for a failed load and 99 for a body that returned keep those cases apart from the 0 and
    // 1 the tests expect from the product.
    if (!h) _exit(126);
    auto set_root = reinterpret_cast<int (*)(const char *)>(dlsym(h, "iot_platform_set_root"));
    // Must come before body, so that the files the product writes land under the test's root.
    set_root(root.c_str());
    body(h);
    _exit(99);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (console) *console = slurp(out);
  // A death by signal becomes 128 plus its number: an unhandled SIGSEGV, number 11 on Linux, gives
  // 139.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

TEST(Startup, NullPathEndsWithStatusZero) {
  TempDir d;
  std::string console;
  int st = in_child(
      [](void *h) {
        auto entry = reinterpret_cast<void (*)(const char *)>(dlsym(h, "call_iotmain"));
        // The entry has to end the process itself; if it returned, in_child would report 99.
        entry(nullptr);
      },
      d.path, &console);
  EXPECT_EQ(0, st);
  EXPECT_NE(std::string::npos, console.find("call_iotmain error .")) << console;
  EXPECT_EQ(std::string::npos, console.find("Runing lib")) << console;
}

TEST(Startup, CrashWritesRecordAndExitsWithOne) {
  TempDir d;
  const time_t before = time(nullptr);
  int st = in_child(
      [](void *) {
        sleep(2);  // the record carries the time of the crash, not of the start
        raise(SIGSEGV);
      },
      d.path, nullptr);
  // The handler must have ended the process, as the signal's default action would give 139.
  EXPECT_EQ(1, st);
  std::string rec = slurp(d.path + "/iot/log/iot_seg.txt");
  // header, entry, frames, end, in that order
  size_t h = rec.find("\n--- RQ218.090T.v1.2.2.1.2023.11.21 ---\n");
  size_t e = rec.find("--- sigsegv_handler ---entry---\n");
  size_t z = rec.find("--- sigsegv_handler ---end---\n");
  ASSERT_NE(std::string::npos, h) << rec;
  ASSERT_NE(std::string::npos, e) << rec;
  ASSERT_NE(std::string::npos, z) << rec;
  EXPECT_LT(h, e);
  EXPECT_LT(e, z);
  std::string frames = rec.substr(e, z - e);
  int lines = 0;
  for (char ch : frames) lines += ch == '\n';
  // The slice starts at the entry line, whose own newline is taken off; 1 to 20 frame lines
  // remain.
  EXPECT_GE(lines - 1, 1);
  EXPECT_LE(lines - 1, 20);
  // "<ctime text> --- <seconds> ": the crash's time, the text its local time.
  size_t t = rec.find("\n", h + 1) + 1;
  // t is the start of the line after the header, and sep is the newline that closes the time text.
  size_t sep = rec.find("\n --- ", t);
  ASSERT_NE(std::string::npos, sep) << rec;
  // "\n --- " is 6 characters long, so the digits start at sep + 6.
  long secs = std::atol(rec.c_str() + sep + 6);
  EXPECT_GE(secs, long(before) + 2) << rec;
  EXPECT_LE(secs, long(time(nullptr))) << rec;
  time_t at = time_t(secs);
  char want[64];
  struct tm tm{};
  localtime_r(&at, &tm);
  asctime_r(&tm, want);
  // The length sep + 1 - t takes in the closing newline, which asctime_r writes as well.
  EXPECT_EQ(std::string(want), rec.substr(t, sep + 1 - t)) << rec;
}
