// The program's command line: serve a sandbox root, or send one control
// command to the modem that serves it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "modem/modem_sim.h"
#include "platform/platform.h"
#include "qmi/modem_wire.h"

namespace modemsim {

namespace {

// Returns the process exit code. A reason goes to stderr as one line and gives 2. Without one the
// full text is printed, which gives 0 only when help was asked for.
int usage(const std::string &why = "", bool help = false) {
  if (!why.empty()) {
    std::fprintf(stderr, "iot-modem-sim: %s; see iot-modem-sim --help\n", why.c_str());
    return 2;
  }
  plat::console_write(
      "usage: iot-modem-sim --root DIR [--scenario FILE] [--verbose]\n"
      "       iot-modem-sim --root DIR ctl COMMAND...   (see docs/modem-sim.md)\n");
  return help ? 0 : 2;
}

// Sends one request and waits for one response line. The exit code is 0 only when the response
// verb is "ok"; the text is printed either way.
int send_control(const std::string &root, const std::string &line) {
  std::string path = root + "/run/modem.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path is a fixed array and the copy below includes the terminating NUL, so a path that
  // exactly fills the array is already too long.
  if (path.size() >= sizeof(sa.sun_path)) {
    plat::console_printf("iot-modem-sim: socket path too long\n");
    return 1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    plat::console_printf("iot-modem-sim: no modem serves %s\n", root.c_str());
    if (fd >= 0) ::close(fd);
    return 1;
  }
  modemwire::Msg q('Q', "ctl");
  q.seq = 1;
  q.set("line", line);
  std::string out = modemwire::encode(q);
  // MSG_NOSIGNAL turns a closed peer into an error return. SIGPIPE is ignored only on the serving
  // path, so here it would kill the process. A short send counts as failure.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return 1;
  }
  modemwire::LineBuffer lb;
  std::string resp;
  char buf[4096];
  // The response may arrive in pieces, so bytes are fed to the buffer until it yields a whole
  // line. End of stream, a read error or an overflowing buffer ends the wait.
  while (!lb.next(resp)) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || lb.overflow()) {
      ::close(fd);
      plat::console_printf("iot-modem-sim: no answer\n");
      return 1;
    }
    lb.feed(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  modemwire::Msg r;
  if (!modemwire::decode(resp, r)) return 1;
  plat::console_printf("%s\n", r.str("text").c_str());
  return r.verb == "ok" ? 0 : 1;
}

}  // namespace

int run_main(int argc, char **argv) {
  // Help is looked for first, so it works without --root or beside a bad option. The scan stops at
  // "ctl" because later words belong to the control command.
  for (int h = 1; h < argc; ++h) {
    std::string a = argv[h];
    if (a == "--send" || a == "ctl") break;
    if (a == "--help" || a == "-h") return usage("", true);
  }
  Options o;
  bool ctl = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value but comes last fails the i + 1 test and ends in the final else,
    // hence "missing value" in that message.
    if (a == "--root" && i + 1 < argc) {
      o.root = argv[++i];
    } else if (a == "--scenario" && i + 1 < argc) {
      o.scenario_file = argv[++i];
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "ctl") {
      ctl = true;
      ++i;
      break;
    } else {
      return usage("unknown option or missing value: " + a);
    }
  }
  if (o.root.empty()) return usage("--root DIR is required");
  while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
  if (ctl) {
    std::string line;
    // Arguments are joined with single spaces, so the shell words sim, pin_state and 2 become "sim
    // pin_state 2".
    for (; i < argc; ++i) line += (line.empty() ? "" : " ") + std::string(argv[i]);
    if (line.empty()) return usage("ctl needs a command (ctl help lists them)");
    return send_control(o.root, line);
  }

  // Signals are taken by sigwait below; the serving thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before start(): a thread created with these signals unblocked could take one with
  // its default action, ending the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ModemSim sim(o);
  std::string err;
  if (!sim.start(&err)) {
    plat::console_printf("iot-modem-sim: %s\n", err.c_str());
    return 1;
  }
  plat::console_printf("iot-modem-sim: serving %s (AT port %s/dev/smd7 -> %s, socket %s/run/modem.sock)\n",
                       o.root.c_str(), o.root.c_str(), sim.pty_path().c_str(), o.root.c_str());
  int sig = 0;
  sigwait(&set, &sig);
  sim.stop();
  plat::console_printf("iot-modem-sim: stopped\n");
  return 0;
}

}  // namespace modemsim
