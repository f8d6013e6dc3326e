// iot-ble-sim: the simulated BLE MCU (and the phone app behind it) for the bench.
//   iot-ble-sim --root DIR [--pace] [--silent-ack] [--clock-scale X] [--control SOCKET]
//               [--vehicle SOCKET]
//   iot-ble-sim --root DIR [--control SOCKET] --send "COMMAND"   (talks to a running one)
// The key line goes to the simulated vehicle through its control socket
// (default <root>/run/vehicle-sim.sock). Control commands, one per line, on the
// Unix socket (default <root>/run/ble-sim.sock) or standard input:
//   status | records | clear | main on|off | voltage MV | ack on|off | pace on|off
//   fault silence|garbage|badcrc|forged|split on|off | app DST ID [HEX] | raw HEX
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "ble/ble_sim.h"
#include "common/control.h"

namespace {
int usage(const std::string &why = "", bool help = false) {
  if (!why.empty()) {
    fprintf(stderr, "iot-ble-sim: %s; see iot-ble-sim --help\n", why.c_str());
    return 2;
  }
  fprintf(help ? stdout : stderr, "usage: iot-ble-sim --root DIR [--pace] [--silent-ack] [--boot] [--clock-scale X] [--control SOCKET]"
                  " [--vehicle SOCKET]\n       iot-ble-sim --root DIR [--control SOCKET] --send COMMAND\n"
                  "  --boot  the BLE chip starts in its DFU bootloader (commands: mode boot|app, dfu ...;"
                  " docs/ble-sim.md)\n");
  return help ? 0 : 2;
}

// One command line to a control socket; the reply line (empty when unreachable).
std::string exchange(const std::string &sock, const std::string &cmd, int wait_ms) {
  std::string reply;
  return simcommon::exchange(sock, cmd, wait_ms, reply) == simcommon::Reach::ok ? reply : "";
}

// Passes key-line changes to the vehicle in order, off the reader thread.
class KeyRelay {
 public:
  explicit KeyRelay(std::string sock) : sock_(std::move(sock)), th_([this] { run(); }) {}
  ~KeyRelay() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  void push(bool pressed) {
    {
      std::lock_guard<std::mutex> g(mu_);
      q_.push_back(pressed);
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      cv_.wait(lk, [this] { return stop_ || !q_.empty(); });
      while (!q_.empty()) {
        bool v = q_.front();
        q_.pop_front();
        lk.unlock();
        if (exchange(sock_, v ? "key 1" : "key 0", 2000).empty())
          fprintf(stderr, "iot-ble-sim: vehicle not reachable at %s\n", sock_.c_str());
        lk.lock();
      }
    }
  }
  std::string sock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> q_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace

int main(int argc, char **argv) {
  for (int h = 1; h < argc; ++h) {
    std::string a = argv[h];
    if (a == "--send" || a == "ctl") break;
    if (a == "--help" || a == "-h") return usage("", true);
  }
  std::string root, control, send, vehicle;
  bool boot = false;
  blesim::BleSim::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else if (a == "--vehicle" && i + 1 < argc) vehicle = argv[++i];
    else if (a == "--send" && i + 1 < argc) send = argv[++i];
    else if (a == "--clock-scale" && i + 1 < argc) opt.clock_scale = atof(argv[++i]);
    else if (a == "--pace") opt.pace = true;
    else if (a == "--silent-ack") opt.silent_ack = true;
    else if (a == "--boot") boot = true;
    else return usage("unknown option or missing value: " + a);
  }
  if (root.empty()) return usage("--root DIR is required");
  if (control.empty()) control = root + "/run/ble-sim.sock";
  if (vehicle.empty()) vehicle = root + "/run/vehicle-sim.sock";
  if (!send.empty()) {
    std::string reply;
    simcommon::Reach r = simcommon::exchange(control, send, simcommon::kSendWaitMs, reply);
    if (r != simcommon::Reach::ok) {
      fprintf(stderr, "iot-ble-sim: %s\n", simcommon::reach_text(r, control, simcommon::kSendWaitMs).c_str());
      return 1;
    }
    fputs(reply.c_str(), stdout);
    return reply.rfind("ok", 0) == 0 ? 0 : 1;
  }

  opt.root = root;
  blesim::BleSim sim(opt);
  if (boot) sim.set_mode(blesim::BleSim::Mode::kBootloader);
  KeyRelay relay(vehicle);
  sim.on_key_line([&relay](bool pressed) { relay.push(pressed); });
  std::string err;
  if (!sim.start(&err)) {
    fprintf(stderr, "iot-ble-sim: %s\n", err.c_str());
    return 1;
  }
  simcommon::install_stop_signals();
  bool bind_failed = false;
  int lfd = simcommon::listen_control(control, 8, &bind_failed);
  if (bind_failed) fprintf(stderr, "iot-ble-sim: control socket %s: %s\n", control.c_str(), strerror(errno));
  printf("iot-ble-sim: %s -> %s, control %s\n", sim.link_path().c_str(), sim.slave_path().c_str(), control.c_str());
  fflush(stdout);

  // Each connection is served on a thread of its own: an app request waits
  // for the unit's answer and must not hold up the others.
  std::atomic<int> serving{0};
  auto command = [&sim](const std::string &line) { return sim.command(line); };
  simcommon::serve_control(
      lfd,
      [&](int c) {
        ++serving;
        std::thread([c, &sim, &serving] {
          simcommon::write_text(c, sim.command(simcommon::read_request(c, 0)) + "\n");
          close(c);
          --serving;
        }).detach();
      },
      command);
  // Connections still being served use the simulator: let them finish first.
  for (int i = 0; i < 500 && serving.load() > 0; ++i) usleep(10000);
  sim.stop();
  simcommon::close_control(lfd, control);
  return 0;
}
