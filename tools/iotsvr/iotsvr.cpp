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
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <sys/file.h>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../bledfu/dfu_host.h"
#include "lib_choice.h"

#ifdef IOTSVR_POWERCTL
#include "common/control.h"
#endif
#include "iot/iot_platform.h"
#include "iot/iotsdk.h"

namespace {
// Empty until run_child sets it in the forked process, since the parent passes its own root to
// journal directly. The hooks and callbacks take no root argument, so they read it from here.
std::string g_root;  // the child's sandbox root, for the journal lines of the hooks and callbacks
void journal(const std::string &root, const std::string &members);

std::string json_text(const char *s) {
  std::string out;
  for (; s && *s; ++s) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and be
    // taken for control characters. As it is, they pass through unchanged.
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

// The name goes into the JSON unescaped, so callers must pass plain text, as the two hooks do with
// their literals.
void hook_called(const char *name, int v) {
  fprintf(stdout, "iotsvr: %s hook %d\n", name, v);
  fflush(stdout);
  journal(g_root, std::string("\"act\":\"hook\",\"hook\":\"") + name + "\",\"v\":" + std::to_string(v));
}

// The SDK callbacks the launcher registers with init_cb: printed and journaled.
void on_bt_msg(const char *data, int len) {
  // Null data leaves the hex empty, while len is still reported as it was received.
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
// Holds -1 while no child is running. The handler's test for a positive value matters because kill
// with pid -1 would signal every process it may reach.
pid_t g_child = -1;

// SIGINT is passed on as itself, but SIGTERM reaches the child as SIGKILL, which it cannot catch
// or delay. Setting g_stop makes the loop in main return once the child has been reaped.
void on_signal(int sig) {
  g_stop = 1;
  if (g_child > 0) kill(g_child, sig == SIGINT ? SIGINT : SIGKILL);
}

void journal(const std::string &root, const std::string &members) {
  std::string p = root + "/run/platform.journal";
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  char line[1024];
  int n = snprintf(line, sizeof line, "{\"t\":%lld.%03ld,%s}\n", (long long)t.tv_sec, t.tv_nsec / 1000000,
                   members.c_str());
  if (n > 0 && size_t(n) < sizeof line && write(fd, line, size_t(n)) < 0) {
  }
  close(fd);
}

void usage() {
  fprintf(stderr,
          "usage: iotsvr --root DIR [--lib FILE] [--feed SECONDS] [--once] [--lpm] [--which] [--dfu PACKAGE]\n"
          "  --root DIR  sandbox root under which the service's absolute paths live\n"
          "  --lib FILE  library to load instead of the module's choice (the record is ignored)\n"
          "  --feed S    feed the BLE MCU's watchdog every S seconds (20)\n"
          "  --once      exit when the service ends instead of starting it again\n"
          "  --lpm       start the low-power machine once the start-up is done, as a host\n"
          "              does, and (bench builds) take powerctl's commands on DIR/run/lpm.sock\n"
          "  --which     print the library the next start runs, check that it loads, run nothing\n"
          "  --dfu PACKAGE  once the service has started, update the BLE chip from the DFU\n"
          "              package inside it (uart_mcu_update on ttyHSL2; first start only)\n"
          "The library named by DIR/iot/conf/libiot.ini runs; when it cannot be loaded, the other\n"
          "file in DIR/iot/lib, then the build's own. The record is rewritten to name the one that runs.\n"
          "exit: the service's status; 2 bad arguments; 127 no library loads;\n"
          "      --which: 0 the choice loads (and the record names it), 3 it loads but the record\n"
          "      names another or nothing, 1 none loads\n");
}

using iotsvr::Candidate;
using iotsvr::kLibAlt;
using iotsvr::kLibMain;
using iotsvr::kRecord;
using iotsvr::looks_loadable;
using iotsvr::read_record;

std::vector<Candidate> candidates(const std::string &root, const std::string &forced) {
  return iotsvr::candidates(root, forced, IOTSVR_BUILD_LIB);
}

struct Loaded {
  void *handle = nullptr;
  Candidate c;
};

// The first candidate that loads and has the entry; each refusal is printed and journaled.
Loaded load_first(const std::string &root, const std::vector<Candidate> &cands, bool quiet) {
  for (const Candidate &c : cands) {
    std::string why;
    void *h = nullptr;
    if (looks_loadable(c.file, why)) {
      h = dlopen(c.file.c_str(), RTLD_NOW | RTLD_GLOBAL);
      if (!h) {
        const char *e = dlerror();
        why = e ? e : "dlopen failed";
      } else if (!dlsym(h, "call_iotmain") || !dlsym(h, "iot_platform_set_root")) {
        why = "no call_iotmain/iot_platform_set_root";
        dlclose(h);
        h = nullptr;
      }
    }
    if (h) return {h, c};
    if (!quiet) fprintf(stderr, "iotsvr: cannot run %s: %s\n", c.svc.c_str(), why.c_str());
    journal(root, "\"act\":\"load_failed\",\"lib\":\"" + json_text(c.svc.c_str()) + "\",\"why\":\"" +
                      json_text(why.c_str()) + "\"");
  }
  return {};
}

bool is_library_file(const std::string &svc) { return svc == kLibMain || svc == kLibAlt; }

// Temporary file, flushed, renamed over the record, directory flushed: a
// power cut leaves the old record or the new one.
bool write_record(const std::string &root, const std::string &svc) {
  const std::string dir = root + "/iot/conf", path = root + kRecord;
  std::string tmp = path + ".tmpXXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0 && write(fd, svc.data(), svc.size()) == ssize_t(svc.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

// What an install or a record write killed before its rename left behind:
// "<name>.tmpXXXXXX" beside the record and the libraries, and the download's
// staging files. Nothing runs at this point, so none is in use.
void remove_stale_temporaries(const std::string &root) {
  const struct {
    const char *dir, *base;
  } places[] = {{"/iot/conf", "libiot.ini"}, {"/iot/lib", "libIotSvr.so"}, {"/iot/lib", "libIotSvrEx.so"}};
  for (const auto &p : places) {
    DIR *d = opendir((root + p.dir).c_str());
    if (!d) continue;
    const std::string base = p.base, tmp = base + ".tmp";
    while (struct dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      bool stale = (n.size() == tmp.size() + 6 && n.compare(0, tmp.size(), tmp) == 0) || n == base + ".new" ||
                   n == base + ".new.part" || n == base + ".sig.new" || n == base + ".sig.new.part";
      if (stale && unlinkat(dirfd(d), n.c_str(), 0) == 0) journal(root, "\"act\":\"stale\",\"file\":\"" + n + "\"");
    }
    closedir(d);
  }
}

int which(const std::string &root, const std::string &forced) {
  std::string rec = forced.empty() ? read_record(root) : "";
  printf("record: %s\n", forced.empty() ? (rec.empty() ? "(none)" : rec.c_str()) : "(ignored, --lib)");
  Loaded l = load_first(root, candidates(root, forced), false);
  if (!l.handle) {
    printf("runs: nothing loads\n");
    return 1;
  }
  printf("runs: %s (%s) loads\n", l.c.svc.c_str(), l.c.file.c_str());
  return forced.empty() && rec != l.c.svc ? 3 : 0;
}

int g_feed_seconds = 20;
std::string g_dfu_package;  // real path; sent in the first run only
bool g_lpm = false;

// As a host starts the low-power machine: on a thread of its own, once the
// service's start-up has told the BLE MCU it is done.
void start_lpm(void *h, const std::string &root) {
  auto init_done = reinterpret_cast<int (*)(void)>(dlsym(h, "get_app_init_success"));
  auto init_lpm = reinterpret_cast<int (*)(void)>(dlsym(h, "init_lpm"));
  auto fire = reinterpret_cast<int (*)(void)>(dlsym(h, "iot_platform_fire_timers"));
  auto status = reinterpret_cast<int (*)(void)>(dlsym(h, "get_lpm_status"));
  if (!init_done || !init_lpm || !fire || !status) {
    fprintf(stderr, "iotsvr: the library lacks the low-power machine (init_lpm)\n");
    return;
  }
  std::thread([init_done, init_lpm] {
    while (init_done() != 1) usleep(100000);
    fprintf(stdout, "iotsvr: start-up done, starting the low-power machine\n");
    fflush(stdout);
    init_lpm();
  }).detach();
#ifdef IOTSVR_POWERCTL
  // powerctl's commands that need the unit's own process.
  const std::string sock = root + "/run/lpm.sock";
  bool bind_failed = false;
  int lfd = simcommon::listen_control(sock, 4, &bind_failed);
  if (lfd < 0) {
    fprintf(stderr, "iotsvr: cannot listen on %s: %s\n", sock.c_str(), strerror(errno));
    return;
  }
  std::thread([lfd, fire, status] {
    for (;;) {
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string cmd = simcommon::read_request(c, 64);
      if (cmd == "fire")
        simcommon::write_text(c, "fired " + std::to_string(fire()) + "\n");
      else if (cmd == "status")
        simcommon::write_text(c, "state " + std::to_string(status()) + "\n");
      else
        simcommon::write_text(c, "unknown command\n");
      close(c);
    }
  }).detach();
#else
  (void)root, (void)fire, (void)status;
#endif
}
// The module's own build runs on the real paths (root "/").
#ifdef IOTSVR_ON_MODULE
constexpr bool kOnModule = true;
#else
constexpr bool kOnModule = false;
#endif

[[noreturn]] void run_child(const std::string &root, const std::string &forced) {
  Loaded l = load_first(root, candidates(root, forced), false);
  if (!l.handle) {
    fprintf(stderr, "iotsvr: no library loads\n");
    _exit(127);
  }
  void *h = l.handle;
  // The next update must not overwrite the only library that works.
  if (forced.empty() && is_library_file(l.c.svc) && read_record(root) != l.c.svc) {
    if (write_record(root, l.c.svc))
      journal(root, "\"act\":\"record\",\"lib\":\"" + l.c.svc + "\"");
    else
      fprintf(stderr, "iotsvr: cannot rewrite the record: %s\n", strerror(errno));
  }
  journal(root, "\"act\":\"load\",\"lib\":\"" + json_text(l.c.svc.c_str()) + "\"");
  fprintf(stdout, "iotsvr: running %s\n", l.c.svc.c_str());
  auto set_root = reinterpret_cast<int (*)(const char *)>(dlsym(h, "iot_platform_set_root"));
  auto entry = reinterpret_cast<void (*)(const char *)>(dlsym(h, "call_iotmain"));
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
      fprintf(stderr, "iotsvr: %s lacks the DFU entry points\n", l.c.svc.c_str());
    } else {
      std::string pkg = g_dfu_package;
      std::thread([ready, e, pkg] {
        while (ready() != 1) usleep(100000);
        dfuhost::run(e, "iotsvr", "ttyHSL2", pkg, 0);
      }).detach();
    }
  }
  if (g_lpm) start_lpm(h, root);
  entry(l.c.svc.c_str());
  _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
  std::string root, lib;
  bool once = false, show = false;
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
    } else if (a == "--lpm") {
      g_lpm = true;
    } else if (a == "--which") {
      show = true;
    } else if (a == "--dfu" && i + 1 < argc) {
      char pkg[PATH_MAX];
      if (!realpath(argv[++i], pkg)) {
        fprintf(stderr, "iotsvr: DFU package %s: %s\n", argv[i], strerror(errno));
        return 2;
      }
      g_dfu_package = pkg;
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      fprintf(stderr, "iotsvr: unknown option or missing value: %s\n", a.c_str());
      usage();
      return 2;
    }
  }
  if (root.empty() || (root == "/" && !kOnModule)) {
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

  if (show) return which(root, lib);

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
    remove_stale_temporaries(root);
    // The first choice; the child journals the one that loads ("load").
    const std::string svc = candidates(root, lib).front().svc;
    journal(root, "\"act\":\"start\",\"lib\":\"" + json_text(svc.c_str()) + "\",\"n\":" + std::to_string(++starts));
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
      run_child(root, lib);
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
