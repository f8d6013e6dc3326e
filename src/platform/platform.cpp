#include "platform/platform.h"
#include "platform/trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/instance.h"  // header only: the platform links nothing of core
#include "iot/iot_platform.h"

#ifdef IOT_PLATFORM_DEVICE
#include <sys/reboot.h>
#endif

namespace plat {
namespace {

struct State {
  std::mutex mu;
  // The root in use. Every root ever set stays allocated, unchanged: a thread
  // that read the old one while another sets a new one keeps a valid string.
  std::atomic<const std::string *> root{nullptr};
  std::vector<const std::string *> roots;  // every one published (kept reachable), under mu
  std::mutex lazy_mu;          // the private root is made once
  std::string private_root;    // made by this process (host backend), removed at exit
  pid_t private_owner = 0;
  std::vector<void (*)()> root_hooks;
};

// The static local is constructed under the language's own lock at first use, so static
// initialisers and several threads may call this at once.
State &st() {
  static State *s = new State;  // never destroyed: threads may log during exit
  return *s;
}

// What the simulation and the tests set: the clock, the time scale, the
// handlers in place of exit, shell and console, the tools' statuses and the
// injected file failures. The root and its hooks above stay for the process.
struct Simulation {
  std::mutex mu;
  std::atomic<int64_t> clock_offset_ns{0};
  std::atomic<double> scale{1.0};
  ExitHandler exit_handler;
  ShellHandler shell_handler;
  ConsoleSink console;
  ConsoleSink console_err;
  std::vector<std::pair<std::string, int>> tool_status;
  std::atomic<int> fail_step_nth[4] = {};
};

core::Instance<Simulation> &sim_instance() {
  static auto *i = new core::Instance<Simulation>;  // never destroyed: threads may log during exit
  return *i;
}
Simulation &sim() { return sim_instance().get(); }

// A node the kernel would provide, made with its value unless already there
// (a root prepared again keeps what the test or powerctl put in it).
void plant(const std::string &r, const std::string &rel, std::string_view value) {
  std::string p = r + "/" + rel;
  for (size_t i = r.size() + 1; i < p.size(); i++)
    if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, value.data(), value.size());
  (void)n;
  ::close(fd);
}

void make_tree(const std::string &r) {
  static const char *dirs[] = {"dev", "sys", "proc", "etc", "iot", "iot/conf", "iot/lib", "iot/log",
                               "media", "media/ram", "tmp", "run"};
  ::mkdir(r.c_str(), 0755);
  for (const char *d : dirs) ::mkdir((r + "/" + d).c_str(), 0755);
  // Power and USB nodes of a module on USB power: no wake lock of ours, autosleep
  // off, the gadget on, the cable present and the OTG driver's wake source held.
  plant(r, "sys/power/wake_lock", "");
  plant(r, "sys/power/wake_unlock", "");
  plant(r, "sys/power/autosleep", "off\n");
  plant(r, "sys/devices/virtual/android_usb/android0/dusb", "1\n");
  plant(r, "sys/devices/virtual/android_usb/android0/enable", "1\n");
  plant(r, "sys/devices/78d9000.usb/power_supply/usb/online", "1\n");
  plant(r, "sys/kernel/debug/wakeup_sources",
        "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since\ttotal_time\t"
        "max_time\tlast_change\tprevent_suspend_time\n"
        "msm_otg\t\t1\t\t1\t\t0\t\t0\t\t1\t\t0\t\t0\t\t0\t\t0\n"
        "qcom_rx_wakelock\t3\t\t3\t\t0\t\t0\t\t0\t\t12\t\t5\t\t1200\t\t0\n");
}

}  // namespace

bool is_host_backend() {
#ifdef IOT_PLATFORM_DEVICE
  return false;
#else
  return true;
#endif
}

namespace {
int remove_entry(const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }
}  // namespace

bool remove_tree(const std::string &real_dir) {
  if (real_dir.empty() || real_dir == "/") return false;
  ::nftw(real_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return ::access(real_dir.c_str(), F_OK) != 0;
}

#ifndef IOT_PLATFORM_DEVICE
namespace {
// At exit of the process that made it (not of a child forked from it).
void remove_private_root() {
  State &s = st();
  if (s.private_root.empty() || s.private_owner != ::getpid()) return;
  remove_tree(s.private_root);
}
}  // namespace
#endif

void set_root(const std::string &r) {
  std::string v = r;
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  if (v == "/") v.clear();
#ifndef IOT_PLATFORM_DEVICE
  if (v.empty()) {
    // The host backend never works on the machine's own paths: a private
    // tree, made once per process and removed when it exits.
    State &s = st();
    std::lock_guard<std::mutex> g(s.lazy_mu);
    if (s.private_root.empty() || s.private_owner != ::getpid()) {
      char tmpl[] = "/tmp/iotsvr-root-XXXXXX";
      const char *d = mkdtemp(tmpl);
      if (d) {
        bool first = s.private_root.empty();
        s.private_root = d;
        s.private_owner = ::getpid();
        if (first) std::atexit(remove_private_root);
      }
      v = d ? d : "/tmp/iotsvr-root";
    } else {
      v = s.private_root;
    }
  }
  make_tree(v);
#endif
  std::vector<void (*)()> hooks;
  {
    std::lock_guard<std::mutex> g(st().mu);
    const std::string *r = new std::string(v);  // never freed, see State
    st().roots.push_back(r);
    st().root.store(r, std::memory_order_release);
    hooks = st().root_hooks;
  }
  for (auto h : hooks) h();
}

bool root_is_set() { return st().root.load(std::memory_order_acquire) != nullptr; }

// Registering the same function twice has no effect. A hook is not called for a root that is
// already set, so the caller must derive its first values itself.
void on_root_change(void (*fn)()) {
  std::lock_guard<std::mutex> g(st().mu);
  for (auto h : st().root_hooks)
    if (h == fn) return;
  st().root_hooks.push_back(fn);
}

const std::string &root() {
  State &s = st();
  if (const std::string *r = s.root.load(std::memory_order_acquire)) return *r;
  static std::once_flag once;  // one first use makes the private root
  std::call_once(once, [] {
    // Checked again because another thread may have set a root explicitly since the load above,
    // and that choice must not be replaced.
    if (!st().root.load(std::memory_order_acquire)) set_root("");
  });
  return *s.root.load(std::memory_order_acquire);
}

// With an empty root the path comes back unchanged. Otherwise one slash is added only where p
// lacks it, so an empty p gives the root followed by "/".
std::string path(std::string_view p) {
  const std::string &r = root();
  if (r.empty()) return std::string(p);
  std::string out = r;
  if (p.empty() || p.front() != '/') out += '/';
  out.append(p);
  return out;
}

// ---- clocks ----
static int64_t ts_ns(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct timespec wall_now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  int64_t ns = ts_ns(t) + sim().clock_offset_ns.load();
  t.tv_sec = time_t(ns / 1000000000);
  t.tv_nsec = long(ns % 1000000000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1000000000;
    t.tv_sec -= 1;
  }
  return t;
}
time_t wall_time() { return wall_now().tv_sec; }
int64_t wall_ms() { return ts_ns(wall_now()) / 1000000; }
struct timespec mono_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}
int64_t mono_ms() { return ts_ns(mono_now()) / 1000000; }
bool local_time(time_t t, struct tm *out) { return localtime_r(&t, out) != nullptr; }

int set_clock(time_t seconds, long usec) {
#ifdef IOT_PLATFORM_DEVICE
  struct timeval tv{seconds, usec};
  trace::record(trace::Source::kPlatform, trace::Dir::kEvent,
                "\"act\":\"clock\",\"set\":" + std::to_string((long long)seconds));
  return settimeofday(&tv, nullptr);
#else
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t want = int64_t(seconds) * 1000000000 + int64_t(usec) * 1000;
  sim().clock_offset_ns.store(want - ts_ns(now));
  journal("\"act\":\"clock\",\"set\":" + std::to_string((long long)seconds));
  return 0;
#endif
}

// ---- sleeps ----
void set_time_scale(double f) { sim().scale.store(f > 0 ? f : 1.0); }
double time_scale() { return sim().scale.load(); }

void sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  double f = sim().scale.load();
  int64_t ns = int64_t(double(ms) * 1000000.0 / f);
  struct timespec req{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}
void sleep_s(int64_t s) { sleep_ms(s * 1000); }

// ---- timers ----
#ifdef IOT_PLATFORM_DEVICE
int timer_start(timer_t *out, TimerFn fn, union sigval arg, int64_t first_ms, int64_t period_ms) {
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = fn;
  ev.sigev_value = arg;
  timer_t t;
  if (::timer_create(CLOCK_BOOTTIME_ALARM, &ev, &t) != 0) return -1;
  struct itimerspec its;
  memset(&its, 0, sizeof its);
  its.it_value.tv_sec = time_t(first_ms / 1000);
  its.it_value.tv_nsec = long(first_ms % 1000) * 1000000;
  its.it_interval.tv_sec = time_t(period_ms / 1000);
  its.it_interval.tv_nsec = long(period_ms % 1000) * 1000000;
  if (::timer_settime(t, 0, &its, nullptr) != 0) {
    int e = errno;
    ::timer_delete(t);
    errno = e;
    return -2;
  }
  *out = t;
  return 0;
}
int timer_stop(timer_t t) { return ::timer_delete(t); }
int fire_timers(int) { return 0; }
int timers_alive() { return 0; }
#else
namespace {
// A host timer: one thread waiting on the monotonic clock (a condition
// variable on the steady clock), so the kernel never sees an alarm timer.
struct HostTimer {
  std::mutex mu;
  std::condition_variable cv;
  TimerFn fn = nullptr;
  union sigval arg {};
  std::chrono::steady_clock::time_point due;
  std::chrono::nanoseconds period{0};
  bool armed = true;
  bool fire_now = false;
  bool stop = false;
  uint64_t fired = 0;  // expiries whose callback has returned
  std::thread th;
};

struct TimerTable {
  std::mutex mu;
  std::vector<std::shared_ptr<HostTimer>> live;
};
TimerTable &timers() {
  static TimerTable *t = new TimerTable;  // never destroyed: a timer thread may outlive main
  return *t;
}

std::chrono::nanoseconds scaled(int64_t ms) {
  double f = sim().scale.load();
  return std::chrono::nanoseconds(int64_t(double(ms) * 1000000.0 / f));
}

// The thread holds its own reference: a timer deleted from its callback stays
// valid until the callback has returned.
void timer_loop(std::shared_ptr<HostTimer> t) {
  std::unique_lock<std::mutex> g(t->mu);
  for (;;) {
    if (t->stop) return;
    bool expired = t->fire_now || (t->armed && std::chrono::steady_clock::now() >= t->due);
    if (!expired) {
      if (t->armed)
        t->cv.wait_until(g, t->due);
      else
        t->cv.wait(g);
      continue;
    }
    t->fire_now = false;
    if (t->period.count() > 0)
      t->due = std::chrono::steady_clock::now() + t->period;
    else
      t->armed = false;
    TimerFn fn = t->fn;
    union sigval arg = t->arg;
    g.unlock();
    fn(arg);
    g.lock();
    t->fired++;
    t->cv.notify_all();
  }
}
}  // namespace

int timer_start(timer_t *out, TimerFn fn, union sigval arg, int64_t first_ms, int64_t period_ms) {
  if (!out || !fn) {
    errno = EINVAL;
    return -1;
  }
  if (first_ms < 0 || period_ms < 0) {  // refused when armed, as timer_settime does
    errno = EINVAL;
    return -2;
  }
  auto t = std::make_shared<HostTimer>();
  t->fn = fn;
  t->arg = arg;
  t->period = scaled(period_ms);
  t->due = std::chrono::steady_clock::now() + scaled(first_ms);
  t->armed = first_ms > 0;  // as timer_settime: a zero first expiry disarms
  std::lock_guard<std::mutex> g(timers().mu);
  try {
    t->th = std::thread(timer_loop, t);
  } catch (...) {
    errno = EAGAIN;
    return -1;
  }
  timers().live.push_back(t);
  *out = reinterpret_cast<timer_t>(t.get());
  return 0;
}

int timer_stop(timer_t id) {
  std::shared_ptr<HostTimer> t;
  {
    std::lock_guard<std::mutex> g(timers().mu);
    auto &v = timers().live;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto &p) { return p.get() == reinterpret_cast<HostTimer *>(id); });
    if (it == v.end()) {
      errno = EINVAL;
      return -1;
    }
    t = *it;
    v.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(t->mu);
    t->stop = true;
    t->cv.notify_all();
  }
  if (t->th.get_id() == std::this_thread::get_id())
    t->th.detach();  // deleted from its own callback: the thread ends when it returns
  else
    t->th.join();
  return 0;
}

int fire_timers(int wait_ms) {
  std::vector<std::pair<std::shared_ptr<HostTimer>, uint64_t>> fired;
  {
    std::lock_guard<std::mutex> g(timers().mu);
    for (auto &t : timers().live) {
      std::lock_guard<std::mutex> tg(t->mu);
      if (!t->armed) continue;
      t->fire_now = true;
      fired.emplace_back(t, t->fired);
      t->cv.notify_all();
    }
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (auto &f : fired) {
    std::unique_lock<std::mutex> tg(f.first->mu);
    f.first->cv.wait_until(tg, until, [&] { return f.first->fired > f.second || f.first->stop; });
  }
  return int(fired.size());
}

int timers_alive() {
  std::lock_guard<std::mutex> g(timers().mu);
  return int(timers().live.size());
}
#endif

// ---- system control ----
void sync_fs() {
#ifdef IOT_PLATFORM_DEVICE
  ::sync();
#else
  journal("\"act\":\"sync\"");
#endif
}

void set_exit_handler(ExitHandler h) {
  Simulation &m = sim();
  std::lock_guard<std::mutex> g(m.mu);
  m.exit_handler = std::move(h);
}

static void run_exit(int status, const char *why) {
  ExitHandler h;
  {
    Simulation &m = sim();
    std::lock_guard<std::mutex> g(m.mu);
    h = m.exit_handler;
  }
  if (h) {
    h(status, why);
    return;
  }
  fflush(stdout);
  _exit(status);
}

void restart(const char *how) {
#ifdef IOT_PLATFORM_DEVICE
  trace::record(trace::Source::kPlatform, trace::Dir::kEvent,
                "\"act\":\"reboot\",\"how\":\"" + json_escape(how ? how : "") + "\"");
  trace::flush();
  ::sync();
  ::reboot(RB_AUTOBOOT);
#else
  journal("\"act\":\"reboot\",\"how\":\"" + json_escape(how ? how : "") + "\"");
  run_exit(kRestartStatus, how);
#endif
}

void poweroff(const char *how) {
#ifdef IOT_PLATFORM_DEVICE
  trace::record(trace::Source::kPlatform, trace::Dir::kEvent,
                "\"act\":\"poweroff\",\"how\":\"" + json_escape(how ? how : "") + "\"");
  trace::flush();
  ::sync();
#else
  journal("\"act\":\"poweroff\",\"how\":\"" + json_escape(how ? how : "") + "\"");
  run_exit(kPoweroffStatus, how);
#endif
}

void exit_process(int status, const char *why) {
  journal("\"act\":\"exit\",\"status\":" + std::to_string(status) + ",\"why\":\"" +
          json_escape(why ? why : "") + "\"");
  run_exit(status, why);
  // A test handler returned: a real exit would not, so park this thread.
  for (;;) pause();
}

// ---- tools ----
void set_tool_status(const std::string &program, int status) {
  Simulation &m = sim();
  std::lock_guard<std::mutex> g(m.mu);
  for (auto &p : m.tool_status)
    if (p.first == program) {
      p.second = status;
      return;
    }
  m.tool_status.emplace_back(program, status);
}

int run_tool(const std::vector<std::string> &argv, std::string *output, int timeout_ms) {
  if (argv.empty()) return -1;
#ifdef IOT_PLATFORM_DEVICE
  // Built before the fork: the child of a threaded process may only make
  // async-signal-safe calls (no allocation) until it executes the tool.
  std::vector<char *> av;
  for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pfd[0]);
    close(pfd[1]);
    return -1;
  }
  if (pid == 0) {
    dup2(pfd[1], 1);  // the copy is inherited; the pipe's own ends close on exec
    execvp(av[0], av.data());
    _exit(127);
  }
  close(pfd[1]);
  // A tool that hangs (a flash tool on a bad device) must not hold its caller.
  const int64_t deadline = mono_ms() + timeout_ms;
  bool timed_out = false;
  char buf[256];
  for (;;) {
    int64_t left = deadline - mono_ms();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pfd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, int(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = read(pfd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the tool closed its output
    if (output) output->append(buf, size_t(n));
  }
  close(pfd[0]);
  int ws = 0;
  if (timed_out) kill(pid, SIGKILL);
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
#else
  (void)timeout_ms;
  int status = 0;
  {
    Simulation &m = sim();
    std::lock_guard<std::mutex> g(m.mu);
    for (auto &p : m.tool_status)
      if (p.first == argv[0]) status = p.second;
  }
  std::string m = "\"act\":\"tool\",\"argv\":[";
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) m += ',';
    m += '"' + json_escape(argv[i]) + '"';
  }
  m += "],\"status\":" + std::to_string(status);
  journal(m);
  if (output) output->clear();
  return status;
#endif
}

void set_shell_handler(ShellHandler h) {
  Simulation &m = sim();
  std::lock_guard<std::mutex> g(m.mu);
  m.shell_handler = std::move(h);
}

int run_shell(const std::string &cmd, std::string &out) {
  out.clear();
#ifdef IOT_PLATFORM_DEVICE
  FILE *p = popen(cmd.c_str(), "re");
  if (!p) return -1;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return pclose(p);
#else
  ShellHandler h;
  {
    Simulation &m = sim();
    std::lock_guard<std::mutex> g(m.mu);
    h = m.shell_handler;
  }
  int status = h ? h(cmd, out) : 0;
  journal("\"act\":\"shell\",\"cmd\":\"" + json_escape(cmd) + "\",\"status\":" + std::to_string(status));
  return status;
#endif
}

// ---- files ----
// Creates the missing directories between the root and the file.
static void make_parents(const std::string &p) {
  // Starts past the root and its slash. For root "/tmp/r" and "/tmp/r/sys/class/x" the loop makes
  // "/tmp/r/sys" and "/tmp/r/sys/class"; the last component is left for open().
  size_t start = root().size() + 1;
  for (size_t i = start; i < p.size(); i++)
    if (p[i] == '/') ::mkdir(p.substr(0, i).c_str(), 0755);
}

int write_file_checked(std::string_view service_path, std::string_view data) {
  std::string p = path(service_path);
#ifndef IOT_PLATFORM_DEVICE
  // sysfs and procfs do not exist in the sandbox: their files appear on first write.
  if (service_path.size() > 0 && service_path.front() == '/') make_parents(p);
  journal("\"act\":\"write\",\"path\":\"" + json_escape(service_path) + "\",\"data\":\"" + json_escape(data) + "\"");
#endif
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t off = 0;
  int rc = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      rc = -2;
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) rc = -2;
  return rc;
}

bool write_file(std::string_view service_path, std::string_view data) {
  return write_file_checked(service_path, data) == 0;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// The limit applies to each wait, not to the whole call, so a slow reader that keeps making room
// can stretch the total well beyond wait_ms.
bool write_all_fd(int fd, const char *data, size_t n, int wait_ms) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, wait_ms) > 0) continue;
    }
    return false;
  }
  return true;
}

void inject_atomic_write_failure(int nth) { inject_file_failure(FileStep::kWrite, nth); }

void inject_file_failure(FileStep step, int nth) { sim().fail_step_nth[int(step)].store(nth > 0 ? nth : 0); }

namespace {
// True when the injected failure of this step is due now (errno set).
bool step_fails(FileStep step) {
  std::atomic<int> &c = sim().fail_step_nth[int(step)];
  int nth = c.load();
  while (nth > 0) {
    if (c.compare_exchange_weak(nth, nth - 1)) {
      if (nth == 1) {
        errno = EIO;
        return true;
      }
      return false;
    }
  }
  return false;
}

std::string dir_of(const std::string &real) {
  size_t slash = real.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : real.substr(0, slash);
}

bool flush_dir(const std::string &dir) {
  if (step_fails(FileStep::kDirFlush)) return false;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  bool ok = fsync(dfd) == 0;
  ::close(dfd);
  return ok;
}
}  // namespace

TempFile::TempFile(const std::string &real_target, unsigned mode) : target_(real_target) {
  std::string t = real_target + ".tmpXXXXXX";
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) return;
  tmp_ = buf.data();
  if (fchmod(fd_, mode) != 0) failed_ = true;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool TempFile::write(const void *data, size_t n) {
  if (fd_ < 0 || failed_) return false;
  if (step_fails(FileStep::kWrite) || !write_all_fd(fd_, static_cast<const char *>(data), n)) failed_ = true;
  return !failed_;
}

bool TempFile::commit() {
  if (fd_ < 0 || failed_) return false;
  bool ok = !step_fails(FileStep::kFlush) && fsync(fd_) == 0;
  if (::close(fd_) != 0) ok = false;
  fd_ = -1;
  if (!ok) return false;
  if (step_fails(FileStep::kRename) || ::rename(tmp_.c_str(), target_.c_str()) != 0) return false;
  tmp_.clear();  // in place now: nothing left to remove
  return flush_dir(dir_of(target_));
}

bool rename_durable(const std::string &from, const std::string &to) {
  if (step_fails(FileStep::kRename) || ::rename(from.c_str(), to.c_str()) != 0) return false;
  return flush_dir(dir_of(to));
}

int remove_stale_temporaries(const std::string &real_dir, const std::string &base,
                             const std::vector<std::string> &suffixes) {
  DIR *d = ::opendir(real_dir.c_str());
  if (!d) return 0;
  int removed = 0;
  const std::string tmp = base + ".tmp";
  while (struct dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    bool stale = n.size() == tmp.size() + 6 && n.compare(0, tmp.size(), tmp) == 0;
    for (const auto &s : suffixes) stale = stale || n == base + s;
    if (stale && ::unlinkat(dirfd(d), n.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

bool remove_dir_contents(const std::string &real_dir) {
  if (real_dir.empty() || real_dir == "/") return false;
  DIR *d = ::opendir(real_dir.c_str());
  if (!d) return false;
  std::vector<std::string> names;
  while (struct dirent *e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  bool ok = true;
  for (const auto &n : names) {
    std::string p = real_dir + "/" + n;
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0) continue;
    // A link is removed itself, never what it points to.
    if (S_ISDIR(sb.st_mode)) ok = remove_tree(p) && ok;
    else ok = ::unlink(p.c_str()) == 0 && ok;
  }
  return ok;
}

bool atomic_write_real(const std::string &real, std::string_view data, unsigned mode) {
  TempFile f(real, mode);
  return f.ok() && f.write(data.data(), data.size()) && f.commit();
}

bool atomic_write_file(std::string_view service_path, std::string_view data, unsigned mode) {
  return atomic_write_real(path(service_path), data, mode);
}

// ---- console ----
void set_console_sink(ConsoleSink s) {
  Simulation &m = sim();
  std::lock_guard<std::mutex> g(m.mu);
  m.console = std::move(s);
}

void set_console_sink(Stream stream, ConsoleSink s) {
  if (stream == Stream::kOut) return set_console_sink(std::move(s));
  Simulation &m = sim();
  std::lock_guard<std::mutex> g(m.mu);
  m.console_err = std::move(s);
}

void console_write(std::string_view text) { console_write(Stream::kOut, text); }

void console_write(Stream stream, std::string_view text) {
  ConsoleSink s;
  {
    Simulation &m = sim();
    std::lock_guard<std::mutex> g(m.mu);
    s = stream == Stream::kOut ? m.console : m.console_err;
  }
  if (s) {
    s(text);
    return;
  }
  FILE *f = stream == Stream::kOut ? stdout : stderr;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

// vsnprintf returns the length without the terminator: 1023 characters still fit the stack buffer,
// 1024 take the second pass. The first pass uses up ap, so it is started again.
int console_printf(const char *fmt, ...) {
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  if (size_t(n) < sizeof small) {
    console_write(std::string_view(small, size_t(n)));
    return n;
  }
  std::string big(size_t(n) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize(size_t(n));
  console_write(big);
  return n;
}

// ---- journal ----
std::string json_escape(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare below 0x20 and pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += char(c);
        }
    }
  }
  return o;
}

std::string journal_path() { return path("/run/platform.journal"); }

void journal(const std::string &members) {
  struct timespec t = wall_now();
  char ts[48];
  snprintf(ts, sizeof ts, "{\"t\":%lld.%03ld,", (long long)t.tv_sec, t.tv_nsec / 1000000);
  std::string line = ts + members + "}\n";
  trace::record(trace::Source::kPlatform, trace::Dir::kEvent, members);
  // What the recorder holds survives the simulated power loss as it would the real one.
  if (members.rfind("\"act\":\"reboot\"", 0) == 0 || members.rfind("\"act\":\"poweroff\"", 0) == 0) trace::flush();
  // One write(2) on an O_APPEND descriptor: lines from several threads never interleave.
  int fd = ::open(journal_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void reset_for_tests() { sim_instance().renew(); }

}  // namespace plat

extern "C" {
IOT_API int iot_platform_set_root(const char *root) {
  plat::set_root(root ? root : "");
  return 1;
}
IOT_API const char *iot_platform_root(void) { return plat::root().c_str(); }
IOT_API int iot_platform_is_host(void) { return plat::is_host_backend() ? 1 : 0; }
IOT_API int iot_platform_set_time_scale(double factor) {
  if (!plat::is_host_backend()) return 0;  // the module always runs in real time
  plat::set_time_scale(factor);
  return 1;
}
IOT_API int iot_platform_fire_timers(void) { return plat::fire_timers(); }
}
