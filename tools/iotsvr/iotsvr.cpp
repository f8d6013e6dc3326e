// iotsvr: the launcher. Prepares a sandbox root, picks the library file the way
// the module's launcher does, loads it and enters call_iotmain. A supervising
// parent starts the service again when it restarts itself, as the module would
// after a reboot.
#include <cerrno>
#include <climits>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../bledfu/dfu_host.h"

#include "iot/iot_platform.h"
#include "iot/iotsdk.h"

namespace {
std::string g_root;  // the child's sandbox root, for the journal lines of the hooks and callbacks
void journal(const std::string &root, const std::string &members);

std::string json_text(const char *s) {
  std::string out;
  for (; s && *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else out += char(c);
  }
  return out;
}

void hook_called(const char *name, int v) {
  fprintf(stdout, "iotsvr: %s hook %d\n", name, v);
  fflush(stdout);
  journal(g_root, std::string("\"act\":\"hook\",\"hook\":\"") + name + "\",\"v\":" + std::to_string(v));
}

// The SDK callbacks the launcher registers with init_cb: printed and journaled.
void on_bt_msg(const char *data, int len) {
  std::string hex;
  char b[4];
  for (int i = 0; data && i < len && i < 256; ++i) {
    snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(data[i]));
    hex += b;
  }
  fprintf(stdout, "iotsvr: BLE data %d bytes %s\n", len, hex.c_str());
  fflush(stdout);
  journal(g_root, "\"act\":\"bt_msg\",\"len\":" + std::to_string(len) + ",\"hex\":\"" + hex + "\"");
}

void on_event_msg(const char *source, const char *event) {
  fprintf(stdout, "iotsvr: event %s %s\n", source ? source : "", event ? event : "");
  fflush(stdout);
  journal(g_root, "\"act\":\"event\",\"source\":\"" + json_text(source) + "\",\"event\":\"" + json_text(event) + "\"");
}
}  // namespace

extern "C" {
// Motion notifications of the SDK call these; the launcher owns them.
__attribute__((visibility("default"))) void iotsvr_moving_lock_hook(int v) { hook_called("moving_lock", v); }
__attribute__((visibility("default"))) void iotsvr_moving_unlock_hook(int v) { hook_called("moving_unlock", v); }
}

namespace {

volatile sig_atomic_t g_stop = 0;
pid_t g_child = -1;

void on_signal(int sig) {
  g_stop = 1;
  if (g_child > 0) kill(g_child, sig == SIGINT ? SIGINT : SIGKILL);
}

void usage(FILE *f = stderr) {
  fprintf(f,
          "usage: iotsvr --root DIR [--lib FILE] [--feed SECONDS] [--once] [--dfu PACKAGE]\n"
          "  --root DIR     sandbox root under which the service's absolute paths live\n"
          "  --lib FILE     library to load instead of the module's choice\n"
          "  --feed S       feed the BLE MCU's watchdog every S seconds (20)\n"
          "  --once         exit when the service ends instead of starting it again\n"
          "  --dfu PACKAGE  once the service has started, update the BLE chip from the\n"
          "                 DFU package inside it (uart_mcu_update on ttyHSL2)\n"
          "exit status: that of the service's last run (75 restart, 76 power-off, 1 crash);\n"
          "  2 bad usage; 127 the library cannot be loaded\n");
}

bool file_exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_record(const std::string &root) {
  std::string p = root + "/iot/conf/libiot.ini";
  FILE *f = fopen(p.c_str(), "r");
  if (!f) return "";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string s(buf, n);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Only the two library copies are valid record contents.
  if (s == "/iot/lib/libIotSvr.so" || s == "/iot/lib/libIotSvrEx.so") return s;
  return "";
}

// Returns {file to dlopen, path the service is told}.
std::pair<std::string, std::string> choose_library(const std::string &root, const std::string &forced) {
  if (!forced.empty()) return {forced, forced};
  std::string rec = read_record(root);
  if (!rec.empty() && file_exists(root + rec)) return {root + rec, rec};
  if (file_exists(root + "/iot/lib/libIotSvr.so")) return {root + "/iot/lib/libIotSvr.so", "/iot/lib/libIotSvr.so"};
  return {IOTSVR_BUILD_LIB, IOTSVR_BUILD_LIB};
}

void journal(const std::string &root, const std::string &members) {
  std::string p = root + "/run/platform.journal";
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char line[512];
  int n = snprintf(line, sizeof line, "{\"t\":%lld.%03ld,%s}\n", (long long)t.tv_sec, t.tv_nsec / 1000000,
                   members.c_str());
  if (n > 0 && write(fd, line, size_t(n)) < 0) {
  }
  close(fd);
}

int g_feed_seconds = 20;
std::string g_dfu_package;  // real path; sent in the first run only

[[noreturn]] void run_child(const std::string &root, const std::string &file, const std::string &svc_path) {
  void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    fprintf(stderr, "iotsvr: cannot load %s: %s\n", file.c_str(), dlerror());
    _exit(127);
  }
  auto set_root = reinterpret_cast<int (*)(const char *)>(dlsym(h, "iot_platform_set_root"));
  auto entry = reinterpret_cast<void (*)(const char *)>(dlsym(h, "call_iotmain"));
  if (!set_root || !entry) {
    fprintf(stderr, "iotsvr: %s lacks iot_platform_set_root/call_iotmain\n", file.c_str());
    _exit(127);
  }
  set_root(root.c_str());
  g_root = root;
  if (auto init_cb = reinterpret_cast<int (*)(iot_cb_t *)>(dlsym(h, "init_cb"))) {
    static iot_cb_t cb{on_bt_msg, on_event_msg};
    init_cb(&cb);
  }
  // The host feeds the BLE MCU's watchdog; the service only arms it.
  if (auto feed = reinterpret_cast<int (*)(void)>(dlsym(h, "rp215_timer"))) {
    std::thread([feed] {
      for (;;) {
        sleep(unsigned(g_feed_seconds));
        feed();
      }
    }).detach();
  }
  // Like the module's host: the DFU runs inside the service once its start-up
  // has told the BLE MCU "app_init_success", so the port is handed over for real.
  if (!g_dfu_package.empty()) {
    auto ready = reinterpret_cast<int (*)(void)>(dlsym(h, "get_app_init_success"));
    dfuhost::Entry e = dfuhost::find(h);
    if (!ready || !e.ok()) {
      fprintf(stderr, "iotsvr: %s lacks the DFU entry points\n", file.c_str());
    } else {
      std::string pkg = g_dfu_package;
      std::thread([ready, e, pkg] {
        while (ready() != 1) usleep(100000);
        dfuhost::run(e, "iotsvr", "ttyHSL2", pkg, 0);
      }).detach();
    }
  }
  entry(svc_path.c_str());
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string root, lib;
  bool once = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--lib" && i + 1 < argc) {
      lib = argv[++i];
    } else if (a == "--feed" && i + 1 < argc) {  // watchdog feed period, seconds
      g_feed_seconds = atoi(argv[++i]);
      if (g_feed_seconds < 1) g_feed_seconds = 1;
    } else if (a == "--once") {
      once = true;
    } else if (a == "--dfu" && i + 1 < argc) {
      char pkg[PATH_MAX];
      if (!realpath(argv[++i], pkg)) {
        fprintf(stderr, "iotsvr: DFU package %s: %s\n", argv[i], strerror(errno));
        return 2;
      }
      g_dfu_package = pkg;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (root.empty() || root == "/") {
    // A PC run never works on the machine's own paths.
    usage();
    return 2;
  }
  char real[PATH_MAX];
  mkdir(root.c_str(), 0755);
  if (!realpath(root.c_str(), real)) {
    perror("iotsvr: root");
    return 2;
  }
  root = real;
  for (const char *d : {"dev", "sys", "proc", "etc", "iot", "iot/conf", "iot/lib", "iot/log", "media", "media/ram",
                        "tmp", "run"})
    mkdir((root + "/" + d).c_str(), 0755);

  // Held while a unit runs on this root: bledfu refuses to share its port.
  int lock_fd = open((root + "/run/iotsvr.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd >= 0 && flock(lock_fd, LOCK_EX | LOCK_NB) != 0)
    fprintf(stderr, "iotsvr: another program holds %s/run/iotsvr.lock\n", root.c_str());

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int starts = 0;
  for (;;) {
    auto [file, svc] = choose_library(root, lib);
    journal(root, "\"act\":\"start\",\"lib\":\"" + svc + "\",\"n\":" + std::to_string(++starts));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
      perror("iotsvr: fork");
      return 1;
    }
    if (pid == 0) {
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (starts > 1) g_dfu_package.clear();  // one update per launcher run
      run_child(root, file, svc);
    }
    g_child = pid;
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    g_child = -1;
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    const char *why = status == IOT_EXIT_RESTART    ? "restart"
                      : status == IOT_EXIT_POWEROFF ? "poweroff"
                      : status == 1                 ? "crash"
                                                    : "exit";
    journal(root, std::string("\"act\":\"ended\",\"status\":") + std::to_string(status) + ",\"why\":\"" + why + "\"");
    if (g_stop || once || status == IOT_EXIT_POWEROFF || status == 127) return status;
    fprintf(stdout, "iotsvr: service ended (%s, status %d); starting it again\n", why, status);
    sleep(1);
  }
}
