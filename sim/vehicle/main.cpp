// iot-vehicle-sim: the simulated vehicle for the bench.
//   iot-vehicle-sim --root DIR [--scenario FILE] [--pace] [--control SOCKET]
//   iot-vehicle-sim --root DIR --send "COMMAND"      (talks to a running one)
// Runs until SIGINT or SIGTERM. Control commands, one per line, on the Unix
// socket (default <root>/run/vehicle-sim.sock) or standard input:
//   status | power on|off | pace on|off | fault silence|garbage|badcrc|split on|off
//   battery N silent on|off | set KEY VALUE | key 1|0 | frame SRC ID [HEX...]
//   errors CODE...
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/control.h"
#include "vehicle/vehicle_sim.h"

namespace {
int usage() {
  fprintf(stderr, "usage: iot-vehicle-sim --root DIR [--scenario FILE] [--pace] [--control SOCKET]\n"
                  "       iot-vehicle-sim --root DIR [--control SOCKET] --send COMMAND\n");
  return 2;
}

int send_command(const std::string &sock, const std::string &cmd) {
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
  std::string root, scenario, control, send;
  bool pace = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--scenario" && i + 1 < argc) scenario = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--send" && i + 1 < argc) send = argv[++i];
    else if (a == "--pace") pace = true;
    else return usage();
  }
  if (root.empty()) return usage();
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
        simcommon::write_text(c, command(simcommon::read_request(c, 0)) + "\n");
        close(c);
      },
      command);
  sim.stop();
  simcommon::close_control(lfd, control);
  return 0;
}
