// iot-factory-sim: the simulated factory tester for the bench. It starts idle
// and acts on control commands (factorytool sends them):
//   iot-factory-sim --root DIR [--scenario FILE] [--modem-scenario FILE]
//                   [--pace|--no-pace] [--ble on|off|auto] [--timeout MS] [--control SOCKET]
// Runs until SIGINT or SIGTERM. Commands, one per connection on the Unix
// socket (default <root>/run/factory-sim.sock) or one per line on standard input:
//   status | run | send ID [HEX] | soak SECONDS | ble on|off|auto | timeout MS | pace on|off
// The reply is one or more lines; the last starts with "ok", "fail" or "error".
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "factory/factory_sim.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
  fprintf(stderr,
          "usage: iot-factory-sim --root DIR [--scenario FILE] [--modem-scenario FILE] [--pace|--no-pace]\n"
          "                       [--ble on|off|auto] [--timeout MS] [--control SOCKET]\n");
  return 2;
}

void write_all(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

int listen_on(const std::string &path) {
  sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) return -1;
  memcpy(a.sun_path, path.c_str(), path.size());
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

int main(int argc, char **argv) {
  factorysim::FactorySim::Options opt;
  std::string config, modem, control;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) opt.root = argv[++i];
    else if (a == "--scenario" && i + 1 < argc) config = argv[++i];
    else if (a == "--modem-scenario" && i + 1 < argc) modem = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--ble" && i + 1 < argc) opt.ble = argv[++i];
    else if (a == "--timeout" && i + 1 < argc) opt.timeout_ms = atoi(argv[++i]);
    else if (a == "--pace") opt.pace = true;
    else if (a == "--no-pace") opt.pace = false;
    else return usage();
  }
  if (opt.root.empty() || opt.timeout_ms < 1 || (opt.ble != "on" && opt.ble != "off" && opt.ble != "auto"))
    return usage();
  if (control.empty()) control = opt.root + "/run/factory-sim.sock";
  std::string err;
  if (!modem.empty() && !factorysim::load_modem_scenario(modem, opt.values, &err)) {
    fprintf(stderr, "iot-factory-sim: %s\n", err.c_str());
    return 1;
  }
  if (!config.empty() && !factorysim::load_tester_config(config, opt.values, &opt.ble, &opt.timeout_ms, &err)) {
    fprintf(stderr, "iot-factory-sim: %s\n", err.c_str());
    return 1;
  }
  factorysim::FactorySim sim(opt);
  if (!sim.start(&err)) {
    fprintf(stderr, "iot-factory-sim: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string control_dir = control.substr(0, control.rfind('/'));
  if (!control_dir.empty()) mkdir(control_dir.c_str(), 0755);
  int lfd = listen_on(control);
  if (lfd < 0) fprintf(stderr, "iot-factory-sim: control socket %s: %s\n", control.c_str(), strerror(errno));
  printf("iot-factory-sim: %s -> %s, control %s, idle\n", sim.link_path().c_str(), sim.slave_path().c_str(),
         control.c_str());
  fflush(stdout);

  bool stdin_open = true;
  std::string stdin_buf;
  while (!g_stop) {
    struct pollfd p[2];
    int np = 0;
    if (lfd >= 0) p[np++] = {lfd, POLLIN, 0};
    int stdin_idx = -1;
    if (stdin_open) {
      stdin_idx = np;
      p[np++] = {0, POLLIN, 0};
    }
    if (poll(p, nfds_t(np), 200) <= 0) continue;
    if (lfd >= 0 && (p[0].revents & POLLIN)) {
      int c = accept(lfd, nullptr, nullptr);
      if (c >= 0) {
        std::string line;
        char buf[256];
        struct pollfd cp{c, POLLIN, 0};
        while (line.find('\n') == std::string::npos && line.size() < 4096 && poll(&cp, 1, 1000) > 0) {
          ssize_t n = read(c, buf, sizeof(buf));
          if (n <= 0) break;
          line.append(buf, size_t(n));
        }
        std::string reply = sim.command(line.substr(0, line.find('\n')));
        write_all(c, reply + "\n");
        close(c);
      }
    }
    if (stdin_idx >= 0 && (p[stdin_idx].revents & (POLLIN | POLLHUP))) {
      char buf[256];
      ssize_t n = read(0, buf, sizeof(buf));
      if (n <= 0) {
        stdin_open = false;
        continue;
      }
      stdin_buf.append(buf, size_t(n));
      for (size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
        std::string reply = sim.command(stdin_buf.substr(0, nl));
        stdin_buf.erase(0, nl + 1);
        printf("%s\n", reply.c_str());
        fflush(stdout);
      }
    }
  }
  sim.stop();
  if (lfd >= 0) {
    close(lfd);
    unlink(control.c_str());
  }
  return 0;
}
