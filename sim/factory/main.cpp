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

#include "common/control.h"
#include "factory/factory_sim.h"

namespace {
int usage(const std::string &why = "", bool help = false) {
  if (!why.empty()) {
    fprintf(stderr, "iot-factory-sim: %s; see iot-factory-sim --help\n", why.c_str());
    return 2;
  }
  fprintf(help ? stdout : stderr,
          "usage: iot-factory-sim --root DIR [--scenario FILE] [--modem-scenario FILE] [--pace|--no-pace]\n"
          "                       [--ble on|off|auto] [--timeout MS] [--control SOCKET]\n");
  return help ? 0 : 2;
}
}  // namespace

int main(int argc, char **argv) {
  for (int h = 1; h < argc; ++h) {
    std::string a = argv[h];
    if (a == "--send" || a == "ctl") break;
    if (a == "--help" || a == "-h") return usage("", true);
  }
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
    else return usage("unknown option or missing value: " + a);
  }
  if (opt.root.empty()) return usage("--root DIR is required");
  if (opt.timeout_ms < 1) return usage("--timeout wants milliseconds, at least 1");
  if (opt.ble != "on" && opt.ble != "off" && opt.ble != "auto") return usage("--ble is on, off or auto");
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
  simcommon::install_stop_signals();
  int lfd = simcommon::listen_control(control, 4, nullptr);
  if (lfd < 0) fprintf(stderr, "iot-factory-sim: control socket %s: %s\n", control.c_str(), strerror(errno));
  printf("iot-factory-sim: %s -> %s, control %s, idle\n", sim.link_path().c_str(), sim.slave_path().c_str(),
         control.c_str());
  fflush(stdout);

  auto command = [&sim](const std::string &line) { return sim.command(line); };
  simcommon::serve_control(
      lfd,
      [&](int c) {
        simcommon::write_text(c, command(simcommon::read_request(c, 4096)) + "\n");
        close(c);
      },
      command);
  sim.stop();
  simcommon::close_control(lfd, control);
  return 0;
}
