// iot-vehicle-sim: the simulated vehicle for the bench.
//   iot-vehicle-sim --root DIR [--scenario FILE] [--pace] [--control SOCKET]
//   iot-vehicle-sim --root DIR --send "COMMAND"      (talks to a running one)
// Runs until SIGINT or SIGTERM. Control commands, one per line, on the Unix
// socket (default <root>/run/vehicle-sim.sock) or standard input:
//   status | power on|off | pace on|off | fault silence|garbage|badcrc|split on|off
//   battery N silent on|off | set KEY VALUE | key 1|0 | frame SRC ID [HEX...]
//   errors CODE... | libsend FILE [--chunk N]  (the flashing tool, node 0xAA, sends
//   a library file to the unit; progress lines, then "ok ..." or "error ...")
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/control.h"
#include "vehicle/vehicle_sim.h"

namespace {
int usage(const std::string &why = "", bool help = false) {
  if (!why.empty()) {
    fprintf(stderr, "iot-vehicle-sim: %s; see iot-vehicle-sim --help\n", why.c_str());
    return 2;
  }
  fprintf(help ? stdout : stderr, "usage: iot-vehicle-sim --root DIR [--scenario FILE] [--pace] [--control SOCKET]\n"
                  "       iot-vehicle-sim --root DIR [--control SOCKET] --send COMMAND\n");
  if (help)
    printf("commands: status | power on|off | pace on|off | fault silence|garbage|badcrc|split on|off | faults off\n"
           "  battery N silent on|off | set KEY VALUE | key 1|0 | frame SRC ID [HEX...] | errors CODE...\n"
           "  boot ... | libsend FILE [--chunk N] (the flashing tool sends a library to the unit) | help\n"
           "exit: 0 ok, 1 the command failed or the simulator is unreachable, 2 bad arguments\n");
  return help ? 0 : 2;
}

// libsend streams its progress lines: everything up to the close is printed.
int send_streaming(const std::string &sock, const std::string &cmd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (sock.size() >= sizeof a.sun_path) return 2;
  memcpy(a.sun_path, sock.c_str(), sock.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    fprintf(stderr, "cannot reach %s: %s\n", sock.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  std::string line = cmd + "\n", all;
  if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
    close(fd);
    return 1;
  }
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    fwrite(buf, 1, size_t(n), stdout);
    fflush(stdout);
    all.append(buf, size_t(n));
  }
  close(fd);
  while (!all.empty() && all.back() == '\n') all.pop_back();
  size_t last = all.rfind('\n');
  return all.compare(last == std::string::npos ? 0 : last + 1, 2, "ok") == 0 ? 0 : 1;
}

int send_command(const std::string &sock, const std::string &cmd) {
  if (cmd.rfind("libsend", 0) == 0) return send_streaming(sock, cmd);
  std::string reply;
  simcommon::Reach r = simcommon::exchange(sock, cmd, simcommon::kSendWaitMs, reply);
  if (r != simcommon::Reach::ok) {
    fprintf(stderr, "iot-vehicle-sim: %s\n", simcommon::reach_text(r, sock, simcommon::kSendWaitMs).c_str());
    return r == simcommon::Reach::bad_path ? 2 : 1;
  }
  fputs(reply.c_str(), stdout);
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
}  // namespace

int main(int argc, char **argv) {
  for (int h = 1; h < argc; ++h) {
    std::string a = argv[h];
    if (a == "--send" || a == "ctl") break;
    if (a == "--help" || a == "-h") return usage("", true);
  }
  std::string root, scenario, control, send;
  bool pace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--scenario" && i + 1 < argc) scenario = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--send" && i + 1 < argc) send = argv[++i];
    else if (a == "--pace") pace = true;
    else return usage("unknown option or missing value: " + a);
  }
  if (root.empty()) return usage("--root DIR is required");
  if (control.empty()) control = root + "/run/vehicle-sim.sock";
  if (!send.empty()) return send_command(control, send);

  vehiclesim::VehicleSim::Options opt;
  opt.root = root;
  opt.pace = pace;
  std::string err;
  if (!scenario.empty() && !vehiclesim::load_scenario(scenario, opt.scenario, &err)) {
    fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  vehiclesim::VehicleSim sim(opt);
  if (!sim.start(&err)) {
    fprintf(stderr, "iot-vehicle-sim: %s\n", err.c_str());
    return 1;
  }
  simcommon::install_stop_signals();
  bool bind_failed = false;
  int lfd = simcommon::listen_control(control, 4, &bind_failed);
  if (bind_failed) fprintf(stderr, "iot-vehicle-sim: control socket %s: %s\n", control.c_str(), strerror(errno));
  printf("iot-vehicle-sim: %s -> %s, control %s\n", sim.link_path().c_str(), sim.slave_path().c_str(), control.c_str());
  fflush(stdout);

  auto command = [&sim](const std::string &line) { return sim.command(line); };
  simcommon::serve_control(
      lfd,
      [&](int c) {
        std::string req = simcommon::read_request(c, 0);
        if (req.rfind("libsend", 0) != 0) {
          simcommon::write_text(c, command(req) + "\n");
          close(c);
          return;
        }
        // A transfer takes minutes at 38400: its own thread, progress as it goes.
        std::thread([&sim, c, req] {
          std::vector<std::string> w = simcommon::words(req);
          std::string r;
          if (w.size() == 2 || (w.size() == 4 && w[2] == "--chunk")) {
            size_t chunk = w.size() == 4 ? size_t(strtoul(w[3].c_str(), nullptr, 10)) : 32;
            r = sim.libsend(w[1], chunk, [c](const std::string &l) { simcommon::write_text(c, l + "\n"); });
          } else {
            r = "error usage: libsend FILE [--chunk N]";
          }
          printf("iot-vehicle-sim: libsend %s\n", r.c_str());
          fflush(stdout);
          simcommon::write_text(c, r + "\n");
          close(c);
        }).detach();
      },
      command);
  sim.stop();
  simcommon::close_control(lfd, control);
  return 0;
}
