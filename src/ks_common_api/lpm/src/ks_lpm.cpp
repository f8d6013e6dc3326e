// Low-power API: the wake-up pipe monitor, wake-capable timers and autosleep.
#include "iot/ks_lpm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/worker.h"
#include "ks_common_api/lpm/ks_lpm_internal.h"
#include "platform/platform.h"

namespace {

constexpr const char *kPipe = "/tmp/wakemsgid_fifo";
constexpr const char *kAutosleep = "/sys/power/autosleep";
constexpr const char *kWakeupSources = "/sys/kernel/debug/wakeup_sources";
constexpr const char *kUsbOnline = "/sys/devices/78d9000.usb/power_supply/usb/online";
constexpr const char *kDusb = "/sys/devices/virtual/android_usb/android0/dusb";
constexpr size_t kStackSize = 1048576;
constexpr int kWaitMs = 3000;

struct Monitor {
  std::mutex mu;  // start and stop
  KS_Lpm_Handler_T handler = nullptr;
  int fd = -1;
  int stop_pipe[2] = {-1, -1};
  pthread_t thread{};
  bool running = false;
};

Monitor &mon() {
  static Monitor *m = new Monitor;  // never destroyed: the monitor may outlive main
  return *m;
}

// The USB checks' lines, tagged as the module's system log shows them.
void ux(const char *fmt, const char *fn) {
  char line[256];
  snprintf(line, sizeof line, fmt, fn);
  plat::console_printf("ux[%d]: %s", int(::getpid()), line);
}

// Reads a whole small file of the sandbox: -1 when it cannot be opened, -2 on
// a read error or when it is larger than max.
int read_node(const char *service_path, std::string &out, size_t max) {
  out.clear();
  int fd = ::open(plat::path(service_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + size_t(n) > max) {
      rc = -2;
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return rc;
}

bool node_exists(const char *service_path) { return ::access(plat::path(service_path).c_str(), F_OK) == 0; }

int ks_check_usb_sta() {
  ux("%s:check usb_sta start\n\n", __func__);
  std::string v;
  int rc = read_node(kUsbOnline, v, 64);
  if (rc == -1) {
    ux("%s:cat usb/online error\n\n", __func__);
    return -1;
  }
  char *end = nullptr;
  long online = rc == 0 ? strtol(v.c_str(), &end, 10) : 0;
  if (rc != 0 || end == v.c_str()) {
    ux("%s:read /sys/devices/78d9000.usb/power_supply/usb/online error\n\n", __func__);
    return -1;
  }
  if (online == 0) {
    // No cable: the controller's wake lock is released by toggling the gadget.
    ux("%s:suspend usb lock.\n", __func__);
    plat::write_file(kDusb, "1");
    plat::write_file(kDusb, "0");
  }
  return 0;
}

// The sixth field of the first line naming msm_otg, as
// "grep msm_otg | awk '{print($6)}'" gives it, read without a shell.
int ks_check_usb_lock() {
  ux("%s:check usb_lock in\n\n", __func__);
  std::string text;
  if (read_node(kWakeupSources, text, 1 << 20) != 0) {
    ux("%s:popen wakeup_sources error\n\n", __func__);
    return -1;
  }
  size_t at = text.find("msm_otg");
  bool ok = false;
  long count = 0;
  if (at != std::string::npos) {
    size_t b = text.rfind('\n', at);
    b = b == std::string::npos ? 0 : b + 1;
    size_t e = text.find('\n', at);
    std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    char field[32] = {};
    int n = 0;
    const char *p = line.c_str();
    while (*p && n < 6) {
      while (*p == ' ' || *p == '\t') p++;
      if (!*p) break;
      const char *s = p;
      while (*p && *p != ' ' && *p != '\t') p++;
      if (++n == 6 && size_t(p - s) < sizeof field) memcpy(field, s, size_t(p - s));
    }
    char *end = nullptr;
    count = strtol(field, &end, 10);
    ok = end != field;
  }
  if (!ok) {
    ux("%s:sscanf error\n\n", __func__);
    return -1;
  }
  if (count != 1) ks_check_usb_sta();
  return 0;
}

void close_pair(int p[2]) {
  for (int i = 0; i < 2; i++)
    if (p[i] >= 0) {
      ::close(p[i]);
      p[i] = -1;
    }
}

void report(int id) {
  static const char *const names[] = {nullptr, "KS_MDM_WAKEUP_NEW_SMS", "KS_MDM_VOICE_NEW_CALL",
                                      "KS_MDM_VOICE_CALL_END", "KS_MDM_MCU_GPIO_SUSPEND",
                                      "KS_MDM_MCU_GPIO_RESUME", "KS_MDM_RTC_ALARM"};
  plat::console_printf("read id is %d, event %s.\n", id, names[id]);
}

void *ks_plm_monitor_event_hander(void *) {
  Monitor &m = mon();
  const int fd = m.fd, stop_fd = m.stop_pipe[0];
  KS_Lpm_Handler_T handler = m.handler;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, 2, int(core::scaled_ms(kWaitMs)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      plat::console_printf("select error %d\n", errno);
      continue;
    }
    if (p[1].revents) break;  // asked to stop
    if (r == 0 || !(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    char buf[5] = {};
    ssize_t n = ::read(fd, buf, 4);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      plat::console_printf("Read Plm Event Falied, errno:%d\n", errno);
      break;
    }
    int id = ks::lpm_wake_id(buf, size_t(n));
    if (id) {
      if (handler) handler(static_cast<e_ks_lpm_wakeup_type>(id));
      report(id);
    } else {
      plat::console_write("read id is default.\n");
    }
  }
  return nullptr;
}

// The pipe the power-management service writes: made if missing (0660), and
// refused unless what stands there is a FIFO itself, not a link to one.
int open_pipe() {
  const std::string path = plat::path(kPipe);
  struct stat st{};
  bool made = false;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkfifo(path.c_str(), 0660) != 0) {
      plat::console_printf("Failed to Create Pipe, errno:%d\n", errno);
      return -1;
    }
    made = true;
  } else if (!S_ISFIFO(st.st_mode)) {  // a regular file, a directory, a symbolic link
    plat::console_printf("Failed to Create Pipe, errno:%d\n", EEXIST);
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {  // replaced meanwhile
    ::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    plat::console_printf("Open Pipe File %s Failed, errno:%d\n", kPipe, errno);
    return -1;
  }
  if (made) ::fchmod(fd, 0660);  // the mode asked for, whatever the umask
  return fd;
}

}  // namespace

namespace ks {

void lpm_stop() {
  Monitor &m = mon();
  std::lock_guard<std::mutex> g(m.mu);
  if (m.running) {
    char c = 0;
    if (::write(m.stop_pipe[1], &c, 1) < 0) {
    }
    pthread_join(m.thread, nullptr);
    m.running = false;
  }
  close_pair(m.stop_pipe);
  if (m.fd >= 0) ::close(m.fd);
  m.fd = -1;
}

bool lpm_monitor_running() {
  std::lock_guard<std::mutex> g(mon().mu);
  return mon().running;
}

}  // namespace ks

namespace ks {
int lpm_wake_id(const char *buf, size_t n) {
  char text[5] = {};  // the writer's text carries no terminator
  memcpy(text, buf, n < 4 ? n : 4);
  int id = atoi(text);
  return id >= E_KS_LPM_WAKEUP_NEW_SMS && id <= E_KS_LPM_WAKEUP_RTC_ALARM ? id : 0;
}
}  // namespace ks

extern "C" {

IOT_API int KS_Lpm_Init(KS_Lpm_Handler_T handler) {
  ks::lpm_stop();  // one monitor: a second start replaces the first
  Monitor &m = mon();
  std::lock_guard<std::mutex> g(m.mu);
  m.handler = handler;
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e != 0) {
    plat::console_printf("Pthread Attr Init Failed, errno:%d\n", e);
    return -1;
  }
  e = pthread_attr_setstacksize(&attr, kStackSize);
  if (e != 0) {
    plat::console_printf("Set Pthread Stack Failed, errno:%d\n", e);
    pthread_attr_destroy(&attr);
    return -1;
  }
  int fd = open_pipe();
  if (fd < 0 || ::pipe2(m.stop_pipe, O_CLOEXEC) != 0) {
    if (fd >= 0) {
      plat::console_printf("Failed to Create Pthread, errno:%d\n", errno);
      ::close(fd);
    }
    pthread_attr_destroy(&attr);
    return -1;
  }
  m.fd = fd;
  e = pthread_create(&m.thread, &attr, ks_plm_monitor_event_hander, nullptr);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    plat::console_printf("Failed to Create Pthread, errno:%d\n", e);
    close_pair(m.stop_pipe);
    ::close(m.fd);
    m.fd = -1;
    return -1;
  }
  m.running = true;
  return 0;
}

IOT_API int KS_Posix_Timer_Enable(timer_t *timer_id, KS_Timer_Hander callback, void *cb_params, int interval,
                                  int peridic) {
  if (!callback || !timer_id) {
    plat::console_write("Posix Time Param is NUll.\n");
    return -1;
  }
  if (peridic > 1) {
    plat::console_write("Param timer_id is Invalid, peridic\n");
    return -1;
  }
  union sigval v;
  v.sival_ptr = cb_params;
  const int64_t ms = int64_t(interval) * 1000;
  int rc = plat::timer_start(timer_id, callback, v, ms, peridic == 1 ? ms : 0);
  if (rc == -1) {
    plat::console_printf("Failed to Create Timer, errno:%d\n", errno);
    return -1;
  }
  if (rc != 0) {
    plat::console_printf("Failed to Settime, errno:%d\n", errno);
    return -1;
  }
  return 0;
}

IOT_API int KS_Posix_Timer_Disable(timer_t timer_id) { return plat::timer_stop(timer_id); }

IOT_API int KS_Autosleep_Enable(void) {
  if (ks_check_usb_lock() != 0) ux("%s:check usb no lock !\n\n", __func__);
  if (!node_exists(kAutosleep)) {
    plat::console_write("Sysfs node '/sys/power/autosleep' does not exist!\n");
    return -1;
  }
  int rc = plat::write_file_checked(kAutosleep, std::string_view("mem", 3));
  if (rc == -1) {
    plat::console_write("open sysfs node '/sys/power/autosleep' error!\n");
    return -1;
  }
  if (rc != 0) {
    plat::console_printf("Failed to write '%s' to sysfs node '/sys/power/autosleep'!\n", "mem");
    return -1;
  }
  return 0;
}

}  // extern "C"
